// The fax class of the modem: which classes it lists for "AT+FCLASS=?", and
// a switch to one class as a test that the modem takes it.
#pragma once

#include <cstdint>

#include "gateway/line/port_record.h"

// Class codes: 1 class 1, 2 class 2, 3 class 2.0.
enum : int {
    FAX_CLASS_NONE = 0x27,      // none found, or the query failed
    FAX_CLASS_REFUSED = 0x23,   // a class or init command was refused ('#')
};

// skipInit 0 first sends "AT", runs the speed probe when the line
// configuration asks for it, and "ATQ0E1V1".  wanted 0 lists the classes
// (classes: at least 4 bytes, the class codes 3, 2, 1 as found, NUL-ended) and
// gives the highest; wanted 1-3 switches to that class and back to data.
int DetectFaxClass(PortRecord* port, int skipInit, int wanted, uint8_t* classes);

// wanted 0: the best class the modem lists; otherwise wanted when the modem
// lists it; FAX_CLASS_NONE when detection failed or the class is missing.
int CheckFaxClass(PortRecord* port, int wanted);
