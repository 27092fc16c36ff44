// The block of memory that the application and its crash handler process share: the application keeps
// it current ahead of time (metadata, tags, user, attachments, images) and fills the crash and stall
// parts at the moment of failure, without allocating or locking; the handler reads it. The layout is the
// contract between the two processes, so every offset is fixed and checked below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kesp::CrashReporting::Detail
{

inline constexpr std::uint32_t sharedMagic = 0x5D3B7A91;
inline constexpr std::uint32_t sharedLayoutVersion = 8;
inline constexpr std::size_t sharedStateSize = 749512;
// User-space address bits: return addresses stored in the block are masked with this.
inline constexpr std::uint64_t addressMask = 0x7FFFFFFFFFFF;

struct SharedKeyValue
{
    char key[64];
    char value[512];
};

struct SharedBreadcrumb
{
    std::uint64_t timestamp;
    char level[16];
    char category[64];
    char message[512];
};

struct SharedImage
{
    // Address of the image's ELF header in the application.
    std::uint64_t header;
    // From the header to the end of the last executable segment.
    std::uint64_t textSize;
    char path[512];
};

struct SharedCrashInfo
{
    // First writer wins: filled only while empty.
    char reason[64];
    char message[1024];
    std::int64_t signal;
    std::uint64_t faultAddress;
    std::uint64_t threadId;
    // Address of the signal handler's ucontext_t in the application, so a tracing handler can read the
    // crashed thread's registers.
    std::uint64_t contextAddress;
    std::uint32_t frameCount;
    std::uint32_t padding0;
    // [0] the interrupted instruction pointer, then return addresses seen from the signal handler.
    std::uint64_t frames[128];
    std::uint32_t throwFrameCount;
    std::uint32_t padding1;
    std::uint64_t throwFrames[128];
};

struct SharedWatchedThread
{
    // 0 free, 2 watched.
    std::uint32_t state;
    std::uint32_t generation;
    // CLOCK_MONOTONIC milliseconds of the last activity; 0 = never.
    std::uint64_t lastActivityMs;
    std::uint32_t suppressed;
    // 1 while the thread's loop sleeps waiting for events.
    std::uint32_t waiting;
    std::uint64_t threadId;
    char name[64];
    std::uint64_t machThread;
    std::uint64_t stackLow;
    std::uint64_t stackHigh;
};

struct SharedStall
{
    std::uint64_t threadId;
    char name[64];
    std::uint64_t stalledForMs;
    std::uint32_t frameCount;
    std::uint32_t padding;
    // [0] the instruction pointer as read, then masked return addresses of a frame-pointer walk.
    std::uint64_t frames[128];
};

struct SharedHangInfo
{
    std::int64_t hangThresholdMs;
    std::int64_t heartbeatIntervalMs;
    SharedWatchedThread threads[32];
    std::uint32_t stallCount;
    std::uint32_t padding;
    SharedStall stalls[32];
};

struct SharedState
{
    std::uint32_t magic;
    std::uint32_t layoutVersion;
    std::uint64_t processId;
    // Odd while a metadata, tag, user or attachment write is in progress; raised by 2 once the crash
    // information is complete.
    std::uint32_t changeCount;
    std::uint32_t metadataCount;
    SharedKeyValue metadata[64];
    std::uint32_t tagCount;
    SharedKeyValue tags[64];
    std::uint32_t extraCount;
    SharedKeyValue extra[64];
    std::uint32_t userPresent;
    char userId[256];
    char userEmail[256];
    char userName[256];
    std::uint32_t padding0;
    std::uint64_t breadcrumbCount;
    SharedBreadcrumb breadcrumbs[64];
    std::uint32_t attachmentCount;
    char attachments[16][1024];
    std::uint32_t stoppedCleanly;
    SharedCrashInfo crash;
    std::uint32_t imageCount;
    std::uint32_t padding1;
    SharedImage images[1024];
    SharedHangInfo hang;
};

static_assert(sizeof(SharedKeyValue) == 576 && sizeof(SharedBreadcrumb) == 600 && sizeof(SharedImage) == 528);
static_assert(sizeof(SharedCrashInfo) == 3184 && offsetof(SharedCrashInfo, contextAddress) == 1112 &&
              offsetof(SharedCrashInfo, frames) == 1128 && offsetof(SharedCrashInfo, throwFrames) == 2160);
static_assert(sizeof(SharedWatchedThread) == 120 && offsetof(SharedWatchedThread, stackHigh) == 112);
static_assert(sizeof(SharedStall) == 1112 && offsetof(SharedStall, frames) == 88);
static_assert(sizeof(SharedHangInfo) == 39448 && offsetof(SharedHangInfo, stalls) == 3864);
static_assert(offsetof(SharedState, metadata) == 24 && offsetof(SharedState, tagCount) == 36888 &&
              offsetof(SharedState, tags) == 36892 && offsetof(SharedState, extra) == 73760 &&
              offsetof(SharedState, userPresent) == 110624 && offsetof(SharedState, userName) == 111140 &&
              offsetof(SharedState, breadcrumbCount) == 111400 && offsetof(SharedState, breadcrumbs) == 111408 &&
              offsetof(SharedState, attachmentCount) == 149808 && offsetof(SharedState, attachments) == 149812 &&
              offsetof(SharedState, stoppedCleanly) == 166196 && offsetof(SharedState, crash) == 166200 &&
              offsetof(SharedState, imageCount) == 169384 && offsetof(SharedState, images) == 169392 &&
              offsetof(SharedState, hang) == 710064);
static_assert(sizeof(SharedState) == sharedStateSize);

// Adds or replaces one entry of a 64-entry table; false when the table is full. The caller checks the
// sizes (key below 64 bytes, value below 512) and holds the session mutex.
bool writeSharedKeyValue(SharedState& block, std::uint32_t& count, SharedKeyValue (&table)[64],
                         std::string_view key, std::string_view value);

// Copies at most size - 1 bytes and a NUL; safe in a signal handler.
void copyText(char* target, std::size_t size, std::string_view text);
// The text of a fixed field up to its first NUL, never beyond the field.
std::string_view fieldText(const char* field, std::size_t size);

template <std::size_t N> std::string_view fieldText(const char (&field)[N])
{
    return fieldText(field, N);
}

} // namespace kesp::CrashReporting::Detail
