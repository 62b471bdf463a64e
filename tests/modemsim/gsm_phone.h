// A GSM phone behind a simulated modem: message stores with numbered
// messages, the two message formats, sending with "+CMGS" (a prompt, the
// message up to Ctrl-Z), listing, reading and deleting, and a phone book.
// The simulator hands it every command that begins with "+C"; what it does
// not know goes on to the modem's transcript.
//
// Test knobs: refuse the next sends with a "+CMS ERROR", cut the next
// listing off after some messages (the phone then stays silent), stay
// silent, or answer garbage.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace modemsim {

struct GsmMessage {
    std::string memory = "SM";
    int index = 0;
    int status = 0;          // 0 REC UNREAD, 1 REC READ, 2 STO UNSENT, 3 STO SENT
    std::string pdu;         // hex, with its service-centre field, as the PDU format shows it
    // The text format's view of it.
    std::string sender;
    std::string stamp;       // "yy/MM/dd,hh:mm:ss+zz"
    std::string text;
};

struct GsmBookEntry {
    int index = 0;
    std::string number;
    int type = 129;
    std::string text;
    bool operator==(const GsmBookEntry&) const = default;
};

// One message the phone took for sending.
struct GsmSent {
    std::string command;     // "AT+CMGS=..." as typed
    std::string body;        // what came before Ctrl-Z
    bool refused = false;
};

class GsmPhone {
public:
    // Handles the command (the text after "AT", case kept).  false when it
    // is none of the phone's; otherwise out is the raw answer and prompt
    // tells whether the phone now takes a message up to Ctrl-Z.
    bool Command(const std::string& rest, std::string& out, bool& prompt);
    // The message entered after the prompt (Ctrl-Z ended it); the answer.
    std::string Entered(const std::string& body);

    int format = 0;                       // 0 PDU, 1 text
    std::string memory = "SM";
    std::string formats = "0,1";          // what "+CMGF=?" offers
    std::vector<GsmMessage> messages;
    std::vector<GsmBookEntry> book;
    std::vector<GsmSent> sent;
    int reference = 0;
    int refuseSends = 0;
    std::string refusal = "+CMS ERROR: 500";
    int cutListingAfter = -1;             // the next listing: this many messages, then silence
    bool silent = false;
    bool garbage = false;
    // Called (on the simulator's thread) before a message is deleted.
    std::function<void(const GsmMessage&)> onDelete;

private:
    std::string pendingCommand_;
};

}  // namespace modemsim
