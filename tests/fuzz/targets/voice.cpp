// Fuzz targets of the voice engine.
//
// voice_file: the bytes are a voice file on disk (own or ZyXEL header, or
// neither): its header is read as playback reads it, from memory and from
// the file, and the samples are read on and sent doubled to a line record
// without a device.
//
// voice_stream: the bytes after the first are what a voice modem sends, held
// in the input buffer of a line record without a device.  First byte even:
// the record machine takes them as a recording under way (as after VRX), and
// the samples it keeps must be exactly the stream with its DLE shielding
// removed up to the end of the voice data (DLE ETX or DLE '!'); odd: the
// response reader takes them line by line and code by code.
//
// voice_compressions: the bytes after the first are a modem's reply to the
// query of its compressions ("AT+VSM=?" when the first byte is even,
// "AT#VBS=?" when odd), read into the list of codes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/line/port_record.h"
#include "gateway/modem/modem_command.h"
#include "gateway/voice/voice_file.h"
#include "gateway/voice/voice_play.h"
#include "gateway/voice/voice_probe.h"
#include "gateway/voice/voice_record.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "tests/fuzz/fuzz_line.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

const std::string& FilePath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/zeq-voice-fuzz-" + std::to_string(getpid()) +
                        ".vcg";
        return p;
    }();
    return path;
}

struct Line {
    PortRecord* port = nullptr;
    Line(const uint8_t* data, size_t size) {
        port = new PortRecord{};
        zeqfuzz::FillLookAhead(port, data, size);
    }
    ~Line() { delete port; }
    void Invariants() const { Check(zeqfuzz::LookAheadSound(port)); }
};

int FileInput(const uint8_t* data, size_t size) {
    VoiceFileHeader header;
    uint16_t compression = 0;
    uint32_t offset = 0;
    int kind = ParseVoiceFileHeader(data, size, &header, &compression, &offset);
    Check(kind == VOICE_FILE_OWN || kind == VOICE_FILE_ZYXEL || kind == VOICE_FILE_SHORT ||
          kind == VOICE_FILE_BAD_MAGIC);
    Check((kind == VOICE_FILE_SHORT) == (size < kVoiceHeaderBytes));
    if (kind == VOICE_FILE_OWN) Check(offset == kVoiceHeaderBytes);
    if (kind == VOICE_FILE_ZYXEL) Check(offset == kZyxelHeaderBytes);

    const std::string& path = FilePath();
    int h = plat::OpenFile(plat::ToDosPath(path), O_WRONLY | O_CREAT | O_TRUNC);
    if (h < 0) return 0;
    bool written = plat::WriteFully(h, data, size);
    plat::CloseFile(h);
    if (!written) return 0;
    int file = -1;
    VoiceFileHeader fromFile;
    uint16_t fileCompression = 0;
    int fileKind = OpenVoiceFile(&file, &fromFile, &fileCompression, plat::ToDosPath(path).c_str());
    Check(fileKind == kind);
    Check((file >= 0) == (kind > 0));
    if (file >= 0) {
        Check(fileCompression == compression);
        Check(std::memcmp(&fromFile, &header, sizeof header) == 0);
        // The samples, read and sent as playback does.
        Line line(nullptr, 0);
        std::vector<uint8_t> chunk(9472);
        size_t total = 0;
        for (;;) {
            long got = plat::ReadFully(file, chunk.data(), chunk.size());
            Check(got >= 0);
            if (got == 0) break;
            total += static_cast<size_t>(got);
            SendVoiceData(line.port, chunk.data(), static_cast<size_t>(got));
            line.Invariants();
        }
        Check(total == size - offset);
        plat::CloseFile(file);
    }
    plat::RemoveFile(plat::ToDosPath(path));
    return 0;
}

// The samples of a stream with the shielding removed, up to the end of the
// voice data.
std::vector<uint8_t> Unshielded(const uint8_t* p, size_t n) {
    std::vector<uint8_t> out;
    bool dle = false;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        if (dle) {
            dle = false;
            if (c == 0x10) out.push_back(0x10);
            else if (c == 0x1A) out.insert(out.end(), {0x10, 0x10});
            else if (c == 0x03 || c == 0x21) break;
        } else if (c == 0x10) {
            dle = true;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

int StreamInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (size > static_cast<size_t>(kLineBufferSize)) size = kLineBufferSize;
    Line line(data, size);
    VoiceControlBlock block{};
    block.lastEvent = -1;
    block.outcome = -1;
    if ((mode & 1) == 0) {
        std::vector<uint8_t> sink;
        RecordIntoSinkForTest(&sink, 30);
        block.machineState = 15;
        for (int steps = 0; steps < 16 && block.machineState == 15 && line.port->buffered > 0; ++steps) {
            int r = RecordVoiceStep(line.port, "x.vc6", '+', 0, 4, 0, 30, &block, 0, false, 0, 0);
            Check(r == VOICE_STEP_STREAMING || r == VOICE_STEP_AGAIN || r == VOICE_STEP_FAILED ||
                  r == VOICE_STEP_FINISHED);
            line.Invariants();
        }
        RecordIntoSinkForTest(nullptr, 0);
        Check(block.outcome == -1 || block.outcome == 'c' || block.outcome == 'e' || block.outcome == 's');
        if (block.machineState == 15 || block.machineState == 16) Check(sink == Unshielded(data, size));
    } else {
        for (int calls = 0; calls < 20000 && line.port->buffered > 0; ++calls) {
            ReadVoiceResponse(line.port, &block);
            line.Invariants();
            size_t len = strnlen(block.line, sizeof block.line);
            Check(len <= 100);
            if (block.lineReady && len > 0)   // (a line of NUL bytes reads as empty)
                Check(std::strncmp(block.line, "AT", 2) != 0 && std::strncmp(block.line, "RING", 4) != 0);
        }
    }
    return 0;
}

// The list is codes 1 to 255, each once, NUL-terminated within the buffer;
// a smaller buffer keeps the first of the same codes.
int CompressionsInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool zyxel = (data[0] & 1) == 0;
    std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    if (reply.size() >= static_cast<size_t>(kModemTextSize)) reply.resize(kModemTextSize - 1);
    reply = reply.c_str();
    auto parse = [&](char* out, size_t room) {
        return zyxel ? ParseZyxelCompressions(reply.c_str(), out, room)
                     : ParseRockwellCompressions(reply.c_str(), out, room);
    };
    char full[kVoiceCompressionsBytes];
    const size_t n = parse(full, sizeof full);
    Check(n < sizeof full && full[n] == '\0' && std::strlen(full) == n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) Check(full[i] != full[j]);
    char small[4];
    const size_t k = parse(small, sizeof small);
    Check(k == (n < sizeof small - 1 ? n : sizeof small - 1) && small[k] == '\0');
    Check(std::memcmp(small, full, k) == 0);
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(voice_file, FileInput);
ZEQ_FUZZ_TARGET(voice_stream, StreamInput);
ZEQ_FUZZ_TARGET(voice_compressions, CompressionsInput);
