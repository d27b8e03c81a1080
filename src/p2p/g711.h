// G.711 mu-law transcoding and loudness change for the call audio relay. Both
// audio directions carry mu-law on both sides; the gateway only changes the
// loudness, so the relay threads use the per-gain code maps at the bottom,
// which give the same bytes as decode -> AmplifyPCMData -> encode.
#pragma once

#include <cstdint>

/// Decodes n mu-law bytes into n 16-bit samples. Returns the bytes of PCM
/// written (2 * n), 0 when n is not positive.
int g711_ulaw_decode(const uint8_t *in, int n, int16_t *out);

/// Encodes nbytes / 2 samples (14-bit algorithm: bias 33, magnitude clipped at
/// 8159) into mu-law bytes. Returns the number of samples encoded.
int g711_ulaw_encode(const int16_t *in, int nbytes, uint8_t *out);

/// Scales nbytes / 2 samples in place by gain / 512, rounding half up and
/// clipping to the 16-bit range: s -> (gain * s + 256) >> 9. Returns 0.
int AmplifyPCMData(int16_t *pcm, int nbytes, int gain);

/// A 256-entry map from a mu-law code to the code of the same sample with
/// gain applied, exactly as decode -> AmplifyPCMData(gain) -> encode.
using UlawGainMap = uint8_t[256];

/// Fills map for gain from the reference path (about a microsecond).
void build_ulaw_gain_map(int gain, UlawGainMap &map);

/// Applies gain to n mu-law bytes in place (n <= 0 does nothing). Bit-exact
/// with decode -> AmplifyPCMData -> encode, at one table lookup per byte; the
/// map is built on a thread's first use of a gain and kept per thread.
void ulaw_apply_gain(uint8_t *codes, int n, int gain);
