// The set-up wizard's own bindings of the gateway library (the modem probe,
// the string cipher and the voice exports) and of the voice converter.
//
// Each binding is a handle of its own: loading the library again only
// counts it up, and freeing it counts it down, so the wizard's short uses
// never unbind the entry points of a gateway that runs in the gateway window.
//
// The gateway library is $ZEQ_GATEWAY_LIBRARY, else "libgzeqrm95.so"; the
// voice converter is $ZEQ_SONARIX_LIBRARY, else "libsonarix.so".
#pragma once

#include <QString>
#include <cstdint>
#include <string>

namespace zeqlogin {

class WizardGateway {
public:
    WizardGateway() = default;
    ~WizardGateway() { Free(); }
    WizardGateway(const WizardGateway&) = delete;
    WizardGateway& operator=(const WizardGateway&) = delete;

    // Loads the library; with showError, 'Knihovna "GZEQRM95" (nebo některá
    // její část) nebyla nalezena' in the error box when it cannot be loaded.
    bool Load(bool showError);
    void Free();
    bool Loaded() const { return lib_ != nullptr; }

    using IsModemOnComExFn = char (*)(char, char*, char*, char*, char*, char*, char*);
    using EncryptFn = char (*)(char*, const char*);
    using DecryptFn = void (*)(char*, const char*);
    using RecordGreetingFn = int (*)(char comIndex, char dialect, const char* name, char compression, char line,
                                     int duration);
    using InitVoiceFn = int (*)(char comIndex);
    using DoneVoiceFn = void (*)();
    using PlayVoiceFn = int (*)(const char* name, char dialect, char line);

    IsModemOnComExFn isModemOnComEx = nullptr;
    EncryptFn encryptStr2Str = nullptr;
    DecryptFn decryptStr2Str = nullptr;
    RecordGreetingFn recordGreetingMessage = nullptr;
    InitVoiceFn initVoice = nullptr;
    DoneVoiceFn doneVoice = nullptr;
    PlayVoiceFn playVoice = nullptr;

private:
    void* lib_ = nullptr;
};

// What the probe of one port found.
struct ProbeResult {
    int result = 0;        // 0 nothing, 1 a modem, 2 a port without a modem
    char faxClass = 0;     // 1, 2, 3 (class 2.0); other values: none
    char voiceType = 0;    // '+' ZyXEL, '#' Rockwell
    char faxClasses[4] = {};
    char compressions[32] = {};
    char sms = 0;          // non-zero: the phone takes SMS
    char smsModes[3] = {};
};
// Probes COM<portIndex + 1> through IsModemOnComEx (the library loaded with
// its error box); result 0 when the library cannot be had.
ProbeResult ProbePort(int portIndex);

// The SIM PIN enciphered for the line settings (EncryptStr2Str), "" when the
// PIN is empty or cannot be enciphered (library missing, more than 31
// characters).
QString EncryptSmsPin(const QString& pin);
// A stored PIN deciphered (DecryptStr2Str); "" when it is empty or the
// library is missing.
QString ReadSmsPin(const QString& stored);

class VoiceConverter {
public:
    VoiceConverter() = default;
    ~VoiceConverter() { Free(); }
    VoiceConverter(const VoiceConverter&) = delete;
    VoiceConverter& operator=(const VoiceConverter&) = delete;
    // With showError, 'Knihovna "SONARIX" (nebo některá její část) nebyla
    // nalezena' when the library cannot be loaded.
    bool Load(bool showError);
    void Free();
    // 0 when converted.
    int ToWav(const std::string& voicePath, const std::string& wavPath);
    int FromWav(const std::string& wavPath, const std::string& voicePath, int compression);

private:
    using ToWavFn = uint16_t (*)(const char*, const char*, void*);
    using FromWavFn = uint16_t (*)(const char*, const char*, int);
    void* lib_ = nullptr;
    ToWavFn toWav_ = nullptr;
    FromWavFn fromWav_ = nullptr;
};

}  // namespace zeqlogin
