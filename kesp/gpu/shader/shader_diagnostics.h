// Structured diagnostics of a shader build: the compiler's free-form log parsed into severity, message,
// line and column, plus the messages the code generator and the GPU runtime add themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kesp::GPU
{
struct ShaderDiagnostic
{
    uint8_t severity = 0; // 0 error, 1 warning, 2 note
    std::string message;
    int32_t line = 0;
    int32_t column = 0;
    std::optional<uint32_t> tag;
};

class ShaderDiagnostics
{
public:
    struct ParseRequest
    {
        std::string text;
        std::optional<uint32_t> tag;
        bool failed = false; // the compilation produced nothing
    };

    static ShaderDiagnostics parse(const ParseRequest& request);
    static ShaderDiagnostics parse(const std::string& log, bool failed)
    {
        return parse(ParseRequest{log, std::nullopt, failed});
    }
    void add(uint8_t severity, const std::string& message, std::optional<uint32_t> tag = std::nullopt);
    void append(const ShaderDiagnostics& other);
    bool hasErrors() const;

    std::vector<ShaderDiagnostic> entries;
};
} // namespace kesp::GPU
