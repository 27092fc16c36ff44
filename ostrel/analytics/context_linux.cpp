/*
 * Supplies the Linux answers the analytics context needs: the user's language, an id for the
 * machine and random words for a session id. The three functions keep no state. A missing language
 * or machine id comes back as an empty string, while a failing random source throws.
 */
#include "ostrel/analytics/context.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <glib.h>
#include <stdexcept>
#include <sys/random.h>
#include <systemd/sd-id128.h>

namespace ostrel::analytics
{

std::string currentLocale()
{
    // GLib owns this null-terminated list, ordered by preference, so nothing is freed here and
    // only the first entry counts.
    const gchar* const* names = g_get_language_names();
    if (names == nullptr || names[0] == nullptr)
        return {};
    return detail::languageTag(names[0]);
}

namespace detail
{

std::string appSpecificMachineId()
{
    // Our own application id: machine-id(5) forbids sending the machine id itself off the machine.
    constexpr sd_id128_t application = SD_ID128_MAKE(f9, f9, 02, 8a, e3, d0, 4b, f9, 81, 28, 72, 39, 80, 07, 01, 1d);
    sd_id128_t id;
    if (sd_id128_get_machine_app_specific(application, &id) < 0)
        return {};
    // 32 hexadecimal digits, 4 hyphens and the terminating null make 37.
    char text[37];
    const auto* b = id.bytes;
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::array<std::uint32_t, 4> randomWords()
{
    std::array<std::uint32_t, 4> words{};
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    std::size_t filled = 0;
    // getrandom may deliver fewer than the 16 bytes asked for or be interrupted by a signal, so
    // the loop resumes at `filled`.
    while (filled < sizeof words)
    {
        const auto got = ::getrandom(bytes + filled, sizeof words - filled, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("cannot draw a session id: ") + std::strerror(errno));
        }
        filled += std::size_t(got);
    }
    return words;
}

} // namespace detail

} // namespace ostrel::analytics
