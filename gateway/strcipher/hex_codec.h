// Hexadecimal text for octets: the form in which enciphered INI secrets and
// SMS transfer units are written.
#pragma once

#include <cstddef>
#include <cstdint>

// out := two upper-case hexadecimal digits per octet, high nibble first, and
// a NUL; out must hold 2 * count + 1 bytes.
void BytesToHex(char* out, size_t count, const uint8_t* bytes);

// Pairs of hexadecimal digits become octets, the first digit in the high
// nibble; an odd last digit is dropped.  Digits are '0'..'9' and 'A'..'F'
// ('a'..'f' are read as the same digits).  The text ends at its NUL or at
// the first character that is not a digit, and at most capacity octets are
// written.  *count receives the number of octets written.  The result is
// true when the whole text was read as pairs of digits and fitted.
bool HexToBytes(uint8_t* out, size_t* count, const char* hex, size_t capacity);

// Value of one hexadecimal digit, -1 for any other character.
int HexDigitValue(char c);
// Upper-case digit of the low nibble of v.
char HexDigitChar(unsigned v);
