// A seeded 32-bit Mersenne Twister (mt19937); the crash reporter draws report ids from it. Copies share
// one generator state without a lock, so one thread at a time draws from them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <random>

namespace kesp
{
class Random
{
public:
    // Seeded with one 32-bit value from "/dev/urandom".
    Random();
    // A fixed seed, for a reproducible sequence.
    explicit Random(std::uint32_t seed);

    // The next value of the sequence.
    std::uint32_t next() { return (*generator)(); }

    // A standard uniform random bit generator, for the standard distributions.
    using result_type = std::uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() { return next(); }

private:
    std::shared_ptr<std::mt19937> generator;
};
} // namespace kesp
