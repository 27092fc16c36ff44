/*
 * Writes and reads the fixed-size text fields and key/value tables of the shared block. A table
 * write puts its copies between two increments of changeCount, so a reader in the other process
 * sees an odd count while an entry is half written.
 */
#include "kesp/crash/shared_state.h"

#include <cstring>

namespace kesp::CrashReporting::Detail
{

void copyText(char* target, std::size_t size, std::string_view text)
{
    if (size == 0)
        return;
    const std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

std::string_view fieldText(const char* field, std::size_t size)
{
    const void* end = std::memchr(field, '\0', size);
    return std::string_view(field, end ? std::size_t(static_cast<const char*>(end) - field) : size);
}

bool writeSharedKeyValue(SharedState& block, std::uint32_t& count, SharedKeyValue (&table)[64],
                         std::string_view key, std::string_view value)
{
    // The count lives in shared memory, so it is capped at the table's 64 entries before it serves
    // as an index.
    const std::uint32_t used = count < 64 ? count : 64;
    for (std::uint32_t i = 0; i < used; ++i)
    {
        if (fieldText(table[i].key) == key)
        {
            __atomic_add_fetch(&block.changeCount, 1, __ATOMIC_SEQ_CST);
            copyText(table[i].value, sizeof table[i].value, value);
            __atomic_add_fetch(&block.changeCount, 1, __ATOMIC_SEQ_CST);
            return true;
        }
    }
    if (used >= 64)
        return false;
    __atomic_add_fetch(&block.changeCount, 1, __ATOMIC_SEQ_CST);
    copyText(table[used].key, sizeof table[used].key, key);
    copyText(table[used].value, sizeof table[used].value, value);
    // Raised while changeCount is still odd: with 3 entries used, the new one lands at index 3 and
    // count becomes 4.
    count = used + 1;
    __atomic_add_fetch(&block.changeCount, 1, __ATOMIC_SEQ_CST);
    return true;
}

} // namespace kesp::CrashReporting::Detail
