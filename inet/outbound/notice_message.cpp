/*
 * Writes a notice as a message file and then a companion file with its envelope. The message is
 * written and closed first, and the companion is begun only when that succeeded, so a companion
 * never stands beside a half-written message. Each failure removes what was made so far, and the
 * caller gets just 1 or 0.
 */
#include "inet/outbound/notice_message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "inet/mail/mail_stream.h"
#include "inet/outbound/outbound.h"
#include "inet/settings/gateway_settings.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "store/codepage/codepage.h"
#include "store/consign/consignment.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"

namespace {

// Numbers tried when a pair of the counter's number already lies there.
constexpr int kNumberTries = 16;

// Null becomes an empty text. Bytes from 0x80 up stay as they are.
std::string Clean(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return s;
}

bool PutLine(int handle, MailStream* stream, const std::string& text) {
    return StreamPutLine(handle, text.c_str(), stream) == 1;
}

// Closes the handle; false when the flush or the close failed.
bool Finish(int handle, MailStream* stream) {
    bool ok = StreamFlush(handle, stream) == 1 && stream->error == 0;
    // The close comes first in the expression so that it runs even when the flush failed.
    return plat::CloseFile(handle) == 0 && ok;
}

}  // namespace

int BuildNoticeMessage(const char* sender, const char* recipient, const char* subject, Collection* lines) {
    const std::string folder = GetIncomingDir();
    uint32_t n = 0;
    std::string data, companion;
    int handle = -1;
    for (int attempt = 0; attempt < kNumberTries && handle < 0; ++attempt) {
        n = NextConsignmentNumber();
        char name[32];
        std::snprintf(name, sizeof name, "%8.8lx", static_cast<unsigned long>(n));
        data = folder + name + ".dat";
        companion = folder + name + ".xq";
        // A companion alone also rules the number out, or its later exclusive creation would fail.
        if (FileExists(companion.c_str())) continue;
        handle = plat::OpenFile(data, O_WRONLY | O_CREAT | O_EXCL | plat::kOpenBinary);
        // Only a name already taken is worth another number; any other error would meet the next
        // one too.
        if (handle < 0 && errno != EEXIST) return 0;
    }
    if (handle < 0) return 0;

    MailStream out;
    StreamInit(&out, STREAM_PLAIN);
    out.crlf = 0;
    char date[kDateTextSize];
    PackedDateText(date, NowDosDateTime(nullptr));
    char id[320];
    std::snprintf(id, sizeof id, "Message-ID: <%8.8lX@%s>", static_cast<unsigned long>(n),
                  InetConfig ? InetConfig->Domain() : "RMZEQ");
    bool ok = PutLine(handle, &out, std::string("Date: ") + date) && PutLine(handle, &out, id) &&
              PutLine(handle, &out, "From: " + Clean(sender)) && PutLine(handle, &out, "To: " + Clean(recipient));
    if (ok && subject && subject[0]) ok = PutLine(handle, &out, "Subject: " + Clean(subject));
    if (ok) ok = PutLine(handle, &out, "");
    for (int32_t i = 0; ok && lines && i < lines->count; ++i) {
        const char* text = static_cast<const char*>(lines->items[i]);
        if (!text) continue;
        // ConvertTable0 changes the text in place, so it gets a copy and the caller's collection
        // stays as it was.
        std::string line = text;
        ConvertTable0(line.data());
        ok = PutLine(handle, &out, line);
    }
    // Finish stands before the test of ok so that the handle is closed, and the file can be
    // removed, after a failed write as well.
    if (!Finish(handle, &out) || !ok) {
        plat::RemoveFile(data);
        return 0;
    }

    int xq = plat::OpenFile(companion, O_WRONLY | O_CREAT | O_EXCL | plat::kOpenBinary);
    if (xq < 0) {
        plat::RemoveFile(data);
        return 0;
    }
    MailStream cx;
    StreamInit(&cx, STREAM_PLAIN);
    cx.crlf = 0;
    char ts[32];
    std::snprintf(ts, sizeof ts, "TS %lld", static_cast<long long>(plat::Now()));
    ok = PutLine(xq, &cx, "S " + Clean(sender)) && PutLine(xq, &cx, "R " + Clean(recipient)) && PutLine(xq, &cx, ts);
    if (!Finish(xq, &cx) || !ok) {
        plat::RemoveFile(companion);
        plat::RemoveFile(data);
        return 0;
    }
    return 1;
}
