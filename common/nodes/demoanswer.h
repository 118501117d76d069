// Preset answers for the statements communicators add, from an object-tree file of
// the node's model; off unless a test turns it on.
#pragma once

#include <cstdint>

#include "tools/utils/QOString.h"

class PICType;
class RegisteredMemoryBlob;

// Null when the switch is off or when there is no answer; else made in the arena.
PICType* DemoAnswer(uint32_t method, uint32_t kindClass, RegisteredMemoryBlob* arena, const QOString& nodeName,
                    uint32_t handle);

// The file word of a node name: "rk20", "setT650", "setT620" or "setT630".
const char* DemoFileWord(const QOString& nodeName);

namespace DemoAnswerTesting
{
// The system has no way to turn it on; only tests do.
void SetEnabled(bool on);
// Seeds the pseudo-random bits.
void Seed(uint32_t seed);
// Forgets the cached lists and their tried bits.
void Forget();
// How often a word's file was opened for reading (found or not).
uint32_t Attempts(const char* word);
} // namespace DemoAnswerTesting
