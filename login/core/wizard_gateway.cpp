/*
 * Binds entry points of two shared libraries at run time and wraps them in short operations:
 * probing a port, ciphering a PIN and converting voice files. Load has to succeed before an entry
 * point is used, and each pointer still needs its own null check, because a missing symbol does
 * not make Load fail. The free functions keep their binding object on the stack, so its destructor
 * releases the library on every return path.
 */
#include "login/core/wizard_gateway.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "login/core/text_codes.h"
#include "login/core/utilities.h"

namespace zeqlogin {
namespace {

const char* LibraryName(const char* variable, const char* fallback) {
    const char* name = std::getenv(variable);
    // A variable that is set but empty counts as not set.
    return name && *name ? name : fallback;
}

template <typename F>
F Bind(void* lib, const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

}  // namespace

bool WizardGateway::Load(bool showError) {
    // Keeps one open handle per object, so that the single dlclose in Free balances it.
    if (lib_) return true;
    // RTLD_NOW makes unresolved functions of the library fail here and not at a later call;
    // RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
    lib_ = dlopen(LibraryName("ZEQ_GATEWAY_LIBRARY", "libgzeqrm95.so"), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) {
        if (showError) ErrorBox(QString::fromUtf8("Knihovna \"GZEQRM95\" (nebo některá její část) nebyla nalezena"));
        return false;
    }
    isModemOnComEx = Bind<IsModemOnComExFn>(lib_, "IsModemOnComEx");
    encryptStr2Str = Bind<EncryptFn>(lib_, "EncryptStr2Str");
    decryptStr2Str = Bind<DecryptFn>(lib_, "DecryptStr2Str");
    recordGreetingMessage = Bind<RecordGreetingFn>(lib_, "RecordGreetingMessage");
    initVoice = Bind<InitVoiceFn>(lib_, "InitVoice");
    doneVoice = Bind<DoneVoiceFn>(lib_, "DoneVoice");
    playVoice = Bind<PlayVoiceFn>(lib_, "PlayVoice");
    return true;
}

void WizardGateway::Free() {
    // The pointers lead into the library's code and must not outlive the handle. A repeated call
    // finds lib_ null and closes nothing.
    isModemOnComEx = nullptr;
    encryptStr2Str = nullptr;
    decryptStr2Str = nullptr;
    recordGreetingMessage = nullptr;
    initVoice = nullptr;
    doneVoice = nullptr;
    playVoice = nullptr;
    if (lib_) dlclose(lib_);
    lib_ = nullptr;
}

ProbeResult ProbePort(int portIndex) {
    ProbeResult r;
    WizardGateway gateway;
    if (!gateway.Load(true) || !gateway.isModemOnComEx) return r;
    // Going through unsigned char keeps a result above 127 from turning negative where char is
    // signed.
    r.result = static_cast<unsigned char>(gateway.isModemOnComEx(static_cast<char>(portIndex), &r.faxClass, &r.voiceType,
                                                                r.faxClasses, r.compressions, &r.sms, r.smsModes));
    // The texts end inside their buffers whatever the library left there.
    r.faxClasses[sizeof r.faxClasses - 1] = 0;
    r.compressions[sizeof r.compressions - 1] = 0;
    r.smsModes[sizeof r.smsModes - 1] = 0;
    return r;
}

QString EncryptSmsPin(const QString& pin) {
    if (pin.isEmpty()) return {};
    WizardGateway gateway;
    if (!gateway.Load(false) || !gateway.encryptStr2Str) return {};
    std::string plain = QStringToWin(pin);
    char out[65] = {};
    char ok = gateway.encryptStr2Str(out, plain.c_str());
    // Done before the result is tested, so this plain copy is overwritten on failure too.
    std::fill(plain.begin(), plain.end(), '\0');
    if (!ok) return {};
    out[64] = 0;
    return QString::fromLatin1(out);
}

QString ReadSmsPin(const QString& stored) {
    if (stored.isEmpty()) return {};
    WizardGateway gateway;
    if (!gateway.Load(false) || !gateway.decryptStr2Str) return {};
    // The decipher call returns no status; if it writes nothing, the zeroed buffer reads as an
    // empty PIN.
    char out[33] = {};
    std::string in = stored.toLatin1().toStdString();
    gateway.decryptStr2Str(out, in.c_str());
    out[32] = 0;
    QString pin = WinToQString(out);
    std::memset(out, 0, sizeof out);
    return pin;
}

bool VoiceConverter::Load(bool showError) {
    if (lib_) return true;
    lib_ = dlopen(LibraryName("ZEQ_SONARIX_LIBRARY", "libsonarix.so"), RTLD_NOW | RTLD_LOCAL);
    if (lib_) {
        toWav_ = Bind<ToWavFn>(lib_, "ConvertVoiceZeqToWAV");
        fromWav_ = Bind<FromWavFn>(lib_, "ConvertWAVToVoiceZeq");
        return true;
    }
    if (showError) ErrorBox(QString::fromUtf8("Knihovna \"SONARIX\" (nebo některá její část) nebyla nalezena"));
    return false;
}

void VoiceConverter::Free() {
    toWav_ = nullptr;
    fromWav_ = nullptr;
    if (lib_) dlclose(lib_);
    lib_ = nullptr;
}

int VoiceConverter::ToWav(const std::string& voicePath, const std::string& wavPath) {
    // The library's 16-bit result widens to 0 to 65535, so -1 can only mean that the entry point
    // is not bound.
    if (!toWav_) return -1;
    uint32_t out = 0;
    return toWav_(voicePath.c_str(), wavPath.c_str(), &out);
}

int VoiceConverter::FromWav(const std::string& wavPath, const std::string& voicePath, int compression) {
    if (!fromWav_) return -1;
    return fromWav_(wavPath.c_str(), voicePath.c_str(), compression);
}

}  // namespace zeqlogin
