// The CMS-driven update pass: for each of the three components fetch the list
// from the CMS, compare versions, download, check and install what is newer,
// reporting every stage; one reboot at the end of a pass that installed
// anything. Runs on the update thread, one step per 5-second round; all I/O
// goes through the UpdatePort so the rules can be tested without a network.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "update/update_internal.h"

namespace {

bool contains_html(std::string_view text)
{
    static constexpr std::string_view kTag = "<html>";
    auto it = std::search(text.begin(), text.end(), kTag.begin(), kTag.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    return it != text.end();
}

} // namespace

void UpdatePass::step(bool chkupdate)
{
    if (chkupdate) {
        // A new command restarts the pass with fresh counters: failures of an
        // earlier pass must not cut this one short.
        index_ = 0;
        installs_ = 0;
        list_fail_ = 0;
        dl_fail_ = 0;
        fetch();
    } else if (list_fail_ >= 1 && list_fail_ <= 9) {
        fetch();
    } else if (list_fail_ > 9) {
        next();
    } else if (dl_fail_ >= 1 && dl_fail_ <= 9) {
        download();
    } else if (dl_fail_ > 9) {
        dl_fail_ = 0;
        next();
    }
}

void UpdatePass::report_step1(const std::string &current, const std::string &offered)
{
    const std::string id = port_.group_id();
    port_.report(1, step1_text(id.c_str(), port_.sub_id(), update_tag(index_), current, offered));
}

void UpdatePass::fetch()
{
    if (index_ < 0 || index_ >= kUpdateIndexes)
        return;
    std::string reply;
    if (port_.fetch_list(index_, reply) != 0 || contains_html(reply)) {
        ++list_fail_;
        return;
    }
    // The reply is text: whatever follows a zero byte is not part of it.
    reply.resize(strnlen(reply.c_str(), reply.size()));
    const std::string current = comparable_version(port_.current_version(index_));
    const auto names = split_update_list(reply);
    if (names.empty()) {
        report_step1(current, "");
        next();
        return;
    }
    for (const auto name : names)
        printf("Update file List : %.*s\n", static_cast<int>(name.size()), name.data());
    name_ = std::string(names.back());
    offered_ = offered_version(name_, kListVersionOffset);
    if (!version_is_newer(current, offered_)) {
        printf("cur ver:%s >= dest ver:%s [%d],  no need update\n", current.c_str(), offered_.c_str(),
               strcmp(current.c_str(), offered_.c_str()));
        report_step1(current, "");
        dl_fail_ = 0;
        next();
        return;
    }
    port_.clear_serial();
    report_step1(current, offered_);
    // The CMS answers step 1 with a serial number; the update goes on without one.
    for (int i = 0; i < 9 && port_.serial().empty(); ++i)
        port_.sleep_s(1);
    const std::string sn = port_.serial();
    if (!sn.empty()) {
        const std::string id = port_.group_id();
        port_.report(2, step_sn_text(2, id.c_str(), port_.sub_id(), sn));
    }
    dl_fail_ = 0;
    download();
}

void UpdatePass::download()
{
    if (index_ < 0 || index_ >= kUpdateIndexes)
        return;
    port_.discard_file(index_);
    if (port_.download(index_, name_) != 0) {
        ++dl_fail_;
        const int delay = port_.retry_delay_s();
        printf("download update file error [%d]\n", delay);
        if (dl_fail_ >= 4)
            port_.sleep_s(delay);
        return;
    }
    printf("download update file OK\n");
    if (port_.check_file(index_) != 0) {
        printf("file CRC32 check error!!\n");
        port_.discard_file(index_);
        return;
    }
    printf("file CRC32 check OK!!\n");
    const std::string id = port_.group_id();
    const std::string sn = port_.serial();
    port_.report(3, step_sn_text(3, id.c_str(), port_.sub_id(), sn));
    port_.install(index_, offered_);
    port_.report(4, step_sn_text(4, id.c_str(), port_.sub_id(), sn));
    dl_fail_ = 0;
    port_.remember_serial(index_, sn);
    port_.sleep_s(1);
    ++installs_;
    next();
}

void UpdatePass::next()
{
    ++index_;
    if (index_ < kUpdateIndexes) {
        port_.clear_serial();
        list_fail_ = 0;
        fetch();
        return;
    }
    if (installs_ != 0) {
        printf("F.W update system reboot\n");
        port_.sleep_s(5);
        port_.reboot();
    }
    // The pass is over; nothing of it may drive the rounds that follow.
    dl_fail_ = 0;
    list_fail_ = 0;
    installs_ = 0;
}
