#pragma once
// The Tiny Encryption Algorithm (Wheeler and Needham, 1994): 64-bit blocks of two
// 32-bit words, 128-bit keys of four words, each word in native byte order as it
// lies in memory, 32 cycles. The keys belong to the callers.

#include <cstdint>

// Enciphers / deciphers one block in place.
void TeaEncipher(uint32_t block[2], const uint32_t key[4]);
void TeaDecipher(uint32_t block[2], const uint32_t key[4]);

// Packs bytes into words, four to a word, least significant byte first. Returns the
// number of complete words; the bytes of a last incomplete word are packed into it
// (its unused bytes zero) but it is not counted. Packing stops when `wordCapacity`
// words are complete; nothing is ever written at or past `words + wordCapacity`.
uint32_t tea_expand(const void* bytes, uint32_t byteCount, uint32_t* words, uint32_t wordCapacity);

// Unpacks `wordCount` words into bytes, least significant first; returns the end of the
// bytes written. A byte that would land past `byteCapacity` ends the process (status 1)
// after a line on stderr, before it is written.
uint8_t* tea_unexpand(const uint32_t* words, uint32_t wordCount, uint8_t* bytes, uint32_t byteCapacity);
