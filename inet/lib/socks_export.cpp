// The SOCKS export of libmzeqinet.so.  It has the name of the socket layer's
// own function, so this file sees only the two functions it calls.
#include <cstdint>

uint32_t InetSocksSetting(const char* server, uint16_t port, uint32_t unused);
void EnsureLibraryStarted();

extern "C" __attribute__((visibility("default"))) uint32_t InitSocksUse(const char* server, uint16_t port,
                                                                        uint32_t unused) {
    EnsureLibraryStarted();
    return InetSocksSetting(server, port, unused);
}
