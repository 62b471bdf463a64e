// The exported interface of libgzeqrm95.so: the call that runs a whole
// gateway life on the calling thread, the calls with which other threads
// steer and watch it, and the calls that work without a running gateway
// (modem probe, log folder, post-office name, output-queue list, string
// cipher, the SMS session).
//
// Programs load the library by name at run time and bind these names
// (dlopen/dlsym); the types below are the shapes they bind them with.
// Texts are NUL-terminated byte strings in the Windows code page.  Nothing
// here takes or returns ownership except the output-queue list, which the
// library allocates and DisposeOutputQueueList frees.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// One node of the list GetGatewayOutputQueue hands out.  The node never
// leaves memory, so its pointer is the native one (the record is 65 bytes
// where pointers are 4 bytes, 69 here).
struct OutputQueueItem {
    char name[60];           // NUL-terminated, at most 59 characters
    char type;               // the destination's transfer-type character
    OutputQueueItem* next;   // null in the last node
};
#pragma pack(pop)
static_assert(offsetof(OutputQueueItem, type) == 60);
static_assert(offsetof(OutputQueueItem, next) == 61);
static_assert(sizeof(OutputQueueItem) == 61 + sizeof(void*));

constexpr size_t kStatusRecordBytes = 335;
constexpr size_t kLogPathBytes = 128;
constexpr size_t kPostOfficeNameBytes = 9;

using ZobrazFunction = void (*)(const char* line);

extern "C" {
int gzeqrm95(char argc, char** argv);
int gzeqmain(char argc, char** argv);
void SpeedUp();
void SpeedUpEx(const char* name, char type, char online);
void ForceReread();
void BreakAction();
char GetBreakState();
void ExitGate();
void ReDial();
void SetZobrazFunction(ZobrazFunction display);
void GetStatusRecord(void* dest);
char ActDeActGate(char on);
void GetLogPath(char* dest);
char IsModemOnCom(char port);
char IsModemOnComEx(char port, char* faxClass, char* voiceType, char* faxClasses, char* compressions, char* sms,
                    char* smsModes);
void GetMailPostOfficeName(char* dest);
void ReceiveNow();
char GetGatewayOutputQueue(OutputQueueItem** list);
void DisposeOutputQueueList(OutputQueueItem** list);
}

// Sizes the probe's outputs may fill (the caller's buffers must hold them).
constexpr size_t kProbeFaxClassesBytes = 4;     // up to three classes and a NUL
constexpr size_t kProbeCompressionsBytes = 32;  // the modem's voice compressions and a NUL
constexpr size_t kProbeSmsModesBytes = 3;       // "0", "1" or "01" and a NUL

// The shapes of the exports for dlsym.
using Gzeqrm95Fn = int (*)(char, char**);
using VoidFn = void (*)();
using SpeedUpExFn = void (*)(const char*, char, char);
using CharFn = char (*)();
using SetZobrazFunctionFn = void (*)(ZobrazFunction);
using GetStatusRecordFn = void (*)(void*);
using ActDeActGateFn = char (*)(char);
using TextOutFn = void (*)(char*);
using GetGatewayOutputQueueFn = char (*)(OutputQueueItem**);
using DisposeOutputQueueListFn = void (*)(OutputQueueItem**);
