// A scripted class-2 / class-2.0 fax modem on a pty, for transcript tests of
// the fax transmit machine.  It records every command line, answers from a
// table (each command has a list of answers used one after the other, the
// last one staying), and after an answer that holds "CONNECT" to "AT+FDT" it
// takes page data: it sends XON when asked to, then records the bytes as
// they come (DLE shielding and all) up to and including the end mark (DLE
// ETX, DLE "," or DLE "."), and answers with the next answer of "<DATA>".
// A class-1 HDLC frame (bytes ending in DLE ETX in command mode) is answered
// with the next answer of "<FRAME>".  An empty answer sends nothing.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modemsim {

class Class2FaxModem {
public:
    // answers: command text (upper case, without CR) -> the raw answers
    // ("\r\nOK\r\n"...), one per use; "<DATA>" answers the end of page data.
    // Commands without an entry get "\r\nOK\r\n".
    Class2FaxModem(std::map<std::string, std::vector<std::string>> answers, bool sendXon);
    ~Class2FaxModem();
    Class2FaxModem(const Class2FaxModem&) = delete;
    Class2FaxModem& operator=(const Class2FaxModem&) = delete;
    const std::string& slave() const { return slave_; }
    std::vector<std::string> commands();
    std::vector<std::vector<uint8_t>> pages();
    // Bytes seen in command mode that were no command (what an abort sends).
    std::string noise();
private:
    void Loop();
    void Answer(const std::string& command);
    int master_ = -1;
    std::string slave_;
    bool sendXon_;
    std::map<std::string, std::vector<std::string>> answers_;
    std::map<std::string, size_t> used_;
    std::mutex mu_;
    std::vector<std::string> commands_;
    std::vector<std::vector<uint8_t>> pages_;
    std::string noise_;
    bool data_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace modemsim
