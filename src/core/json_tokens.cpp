// The jsmn tokenizer is a header-only library: this is the one place that
// compiles its code. Everyone else includes <jsmn.h> with JSMN_HEADER defined
// (core/text_utils.h does that) and links against these definitions.
#undef JSMN_HEADER
#undef JSMN_STATIC
#include <jsmn.h>
