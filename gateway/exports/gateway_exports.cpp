// The exports of libgzeqrm95.so; see gateway_exports.h.
#include "gateway/exports/gateway_exports.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "gateway/fax/fax_class.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/loop/gateway_control.h"
#include "gateway/main/loop/gateway_main.h"
#include "gateway/main/status_record.h"
#include "gateway/modem/modem_command.h"
#include "gateway/service/gateway_service.h"
#include "gateway/sms/sms_probe.h"
#include "gateway/voice/voice_probe.h"
#include "store/config/post_office.h"
#include "store/util/log.h"

// Keeps the marked functions visible to dlsym even when the library is built with hidden symbols.
#define ZEQ_EXPORT __attribute__((visibility("default")))

namespace {

// One gateway at a time runs in the library.
std::mutex g_running;

// The probe's port: a record with a driver port on COM port+1 at 2400
// bit/s, 8N1, and its modem state.  0 no usable port, 1 a modem answered,
// 2 the port opened but no modem answered; on 1 *out keeps the port open.
int OpenProbe(char port, PortRecord** out) {
    *out = nullptr;
    char name[16];
    // The cast keeps the port from turning negative: 0 gives COM1 and 255 gives COM256.
    std::snprintf(name, sizeof name, "COM%d", static_cast<unsigned char>(port) + 1);
    SetComBufferSizes(256, 256);
    PortRecord* record = NewSerialPort(name, 2400, 0, 8, 1);
    if (!record) return 0;
    if (!record->driver || record->driver->status != 0) {
        ClosePort(record);
        return 0;
    }
    if (!CreateModemBlock(record)) {
        ClosePort(record);
        return 2;
    }
    // Zeroed, so that the search for OK has a terminated text even when nothing was received.
    char answer[kLineTextSize * 2] = {};
    uint16_t code = 0;
    char at[] = "AT\r";
    SendAtCommand(record, at, answer, &code);
    int result = std::strstr(answer, "OK") ? 1 : 0;
    // A modem that did not answer AT with OK gets a second chance with ATZ. The buffer is emptied
    // first, so that the old answer is not searched again.
    if (!result) {
        char atz[] = "ATZ\r";
        answer[0] = '\0';
        SendAtCommand(record, atz, answer, &code);
        result = std::strstr(answer, "OK") ? 1 : 2;
    }
    *out = record;
    // The port is handed out for result 2 as well when only the answer was lacking, so the caller
    // must run CloseProbe whatever the result.
    return result;
}

// Takes null, which OpenProbe leaves when it has closed the port itself. The modem block goes
// first, while the record it belongs to still exists.
void CloseProbe(PortRecord* record) {
    if (!record) return;
    FreeModemBlock(record);
    ClosePort(record);
}

}  // namespace

extern "C" {

ZEQ_EXPORT int gzeqrm95(char argc, char** argv) {
    // The lock is tried, not waited for, and is held until GatewayMain returns.
    std::unique_lock<std::mutex> lock(g_running, std::try_to_lock);
    if (!lock.owns_lock()) return -1;   // a gateway already runs in this process
    // The count arrives in a char, so 127 is the largest usable value. One that reads as negative,
    // such as 200 read as -56, becomes 0.
    int count = static_cast<signed char>(argc);
    if (count < 0) count = 0;
    return GatewayMain(count, argv);
}

// Shares the lock of gzeqrm95, so the two names cannot run a gateway side by side.
ZEQ_EXPORT int gzeqmain(char argc, char** argv) { return gzeqrm95(argc, argv); }

ZEQ_EXPORT void SpeedUp() {
    PostRequest(REQUEST_SPEED_UP);
    LogMasked(LOG_GENERAL, "SpeedUp : 1\n");
}

ZEQ_EXPORT void SpeedUpEx(const char* name, char type, char online) {
    PostRequest(online ? REQUEST_SPEED_UP_ONLINE : REQUEST_SPEED_UP_EX, name, type);
    // The choice is read back after posting, so the log shows what was stored rather than the
    // arguments.
    char stored[kSpeedUpNameSize];
    char storedType = 0;
    SpeedUpChoice(stored, &storedType);
    LogMasked(LOG_GENERAL, "SpeedUpEx - Name : %s; Type : %c; Online : %d\n", stored, storedType,
              static_cast<int>(online));
}

ZEQ_EXPORT void ForceReread() { PostRequest(REQUEST_FORCE_REREAD); }

ZEQ_EXPORT void BreakAction() {
    // Set before the wake-up, so that the woken gateway finds the flag already raised.
    BreakFlag = 1;
    WakeGateway();
}

ZEQ_EXPORT char GetBreakState() { return static_cast<char>(BreakFlag.load() & 0xFF); }

ZEQ_EXPORT void ExitGate() {
    int32_t expected = 0;
    // Only the call that moves the flag from 0 to 1 goes on. Repeated calls return here.
    if (!ExitFlag.compare_exchange_strong(expected, 1)) return;
    // A break state that is already set keeps its value.
    if (GetBreakState() == 0) BreakFlag = 1;
    // A blocked read on the accepted socket ends; the descriptor itself is
    // closed by the gateway thread, which owns it.
    int32_t s = TelnetLineSocket.exchange(0);
    if (s > 0) ::shutdown(s, SHUT_RDWR);
    WakeGateway();
}

ZEQ_EXPORT void ReDial() {
    int32_t expected = 0;
    // Only a 0 is replaced, so a request already noted is left as it is.
    RedialFlag.compare_exchange_strong(expected, 1);
}

ZEQ_EXPORT void SetZobrazFunction(ZobrazFunction display) { DisplayHook = display; }

ZEQ_EXPORT void GetStatusRecord(void* dest) {
    if (!dest) return;
    std::lock_guard<std::mutex> guard(StatusRecordLock);
    CopyStatusRecord(StatusRecordPtr, static_cast<uint8_t*>(dest));
}

ZEQ_EXPORT char ActDeActGate(char on) {
    std::lock_guard<std::mutex> guard(StatusRecordLock);
    // Without both records nothing is changed. The 0 returned here is the same as the answer to a
    // switch-off.
    if (!StatusRecordPtr || !FaxGlobPtr) return 0;
    DeactivateWanted = on ? 0 : 1;
    WakeGateway();
    return on ? 1 : 0;
}

ZEQ_EXPORT void GetLogPath(char* dest) {
    if (!dest) return;
    std::strncpy(dest, GetLogDir(), kLogPathBytes - 1);
    // strncpy leaves no NUL when the path fills its 127 characters, so it is put here.
    dest[kLogPathBytes - 1] = '\0';
}

ZEQ_EXPORT char IsModemOnCom(char port) {
    PortRecord* record = nullptr;
    int result = OpenProbe(port, &record);
    CloseProbe(record);
    return static_cast<char>(result);
}

// The outputs are written only when the result is 1, and any of the pointers may be null.
// Otherwise the caller's buffers keep their old contents. All queries share the one open port,
// which is closed at the end in every case.
ZEQ_EXPORT char IsModemOnComEx(char port, char* faxClass, char* voiceType, char* faxClasses, char* compressions,
                               char* sms, char* smsModes) {
    PortRecord* record = nullptr;
    int result = OpenProbe(port, &record);
    if (result == 1) {
        uint8_t classes[8] = {};
        int fax = DetectFaxClass(record, 1, 0, classes);
        if (faxClass) *faxClass = static_cast<char>(fax);
        if (faxClasses) {
            // Three of the eight bytes are copied, and the fourth byte of the caller's buffer
            // takes the NUL.
            std::memcpy(faxClasses, classes, kProbeFaxClassesBytes - 1);
            faxClasses[kProbeFaxClassesBytes - 1] = '\0';
        }
        int voice = GetVoiceType(record);
        if (voiceType) *voiceType = static_cast<char>(voice);
        if (compressions) {
            // Emptied first, so that voice types which are not queried leave an empty text.
            compressions[0] = '\0';
            if (voice == VOICE_ROCKWELL || voice == VOICE_ZYXEL)
                QueryVoiceCompressions(record, compressions, kProbeCompressionsBytes, voice);
        }
        int smsOn = SmsSupported(record) ? 1 : 0;
        LogMasked(LOG_GENERAL, "SMS Support %d\n", smsOn);
        if (sms) *sms = static_cast<char>(smsOn);
        // Without SMS support smsModes is not touched, so the caller must look at sms first.
        if (smsOn && smsModes) {
            char modes[16] = {};
            SmsFormatModes(record, modes);
            std::strncpy(smsModes, modes, kProbeSmsModesBytes - 1);
            smsModes[kProbeSmsModesBytes - 1] = '\0';
        }
    }
    CloseProbe(record);
    return static_cast<char>(result);
}

ZEQ_EXPORT void GetMailPostOfficeName(char* dest) {
    if (!dest) return;
    PublishedPostOfficeName(dest, kPostOfficeNameBytes);
}

ZEQ_EXPORT void ReceiveNow() {
    uint8_t expected = 0;
    ReceiveNowFlag.compare_exchange_strong(expected, 1);
    // The gateway is woken even when the flag was already set.
    WakeGateway();
}

ZEQ_EXPORT char GetGatewayOutputQueue(OutputQueueItem** list) {
    if (!list) return 0;
    *list = nullptr;
    std::vector<QueueSnapshotItem> items = PublishedQueue();
    OutputQueueItem** tail = list;
    unsigned count = 0;
    // The count is a byte: at most 255 nodes, so that the count never reads
    // as an empty queue beside a list that would not be freed.
    for (const QueueSnapshotItem& item : items) {
        if (count == 255) break;
        // The zeroed node has a null next and a NUL behind the 59 characters copied at most, so
        // the list is well formed after each step.
        auto* node = static_cast<OutputQueueItem*>(std::calloc(1, sizeof(OutputQueueItem)));
        // When memory runs out the list ends early, and the count covers just the nodes made.
        if (!node) break;
        std::strncpy(node->name, item.name.c_str(), sizeof node->name - 1);
        node->type = item.type;
        *tail = node;
        tail = &node->next;
        ++count;
    }
    // Where char is signed, 200 nodes read as -56, so callers must take the count as an unsigned
    // byte.
    return static_cast<char>(count);
}

ZEQ_EXPORT void DisposeOutputQueueList(OutputQueueItem** list) {
    if (!list) return;
    OutputQueueItem* node = *list;
    while (node) {
        // The link is read before its node is freed. The head is cleared at the end, so a second
        // call finds an empty list.
        OutputQueueItem* next = node->next;
        std::free(node);
        node = next;
    }
    *list = nullptr;
}

}  // extern "C"
