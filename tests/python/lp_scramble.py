"""The keyless scramble of a short string's characters, and its inverse.

Written from the record tables, independently of the C++ code: the readers
apply the scramble to stored name fields; the fixture writers store the
inverse so that what the readers make of it is the plain text.
"""


def scramble(chars):
    """What the readers do to a stored field's characters."""
    c = [0] + list(chars)
    n = len(chars)
    if n < 2:
        return bytes(chars)
    for g in range(n, 1, -1):
        for i in range(n - 1, 0, -1):
            c[i] ^= c[i + 1]
        q = n // g
        for k in range(q - 1, -1, -1):
            a, b = k * g + 1, (k + 1) * g
            c[a], c[b] = c[b], c[a]
        for i in range(1, n + 1):
            c[i] ^= i & 0xFF
    return bytes(c[1:])


def unscramble(chars):
    """The inverse of scramble: each step of each round undone in reverse order."""
    c = [0] + list(chars)
    n = len(chars)
    if n < 2:
        return bytes(chars)
    for g in range(2, n + 1):
        for i in range(1, n + 1):
            c[i] ^= i & 0xFF
        q = n // g
        for k in range(0, q):
            a, b = k * g + 1, (k + 1) * g
            c[a], c[b] = c[b], c[a]
        for i in range(1, n):
            c[i] ^= c[i + 1]
    return bytes(c[1:])
