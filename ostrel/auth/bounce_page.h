// A private local page that sends the browser on to an address holding a secret. Every user can read the
// command lines of every process, so the sign-in address (which carries the flow's nonce) is never handed
// to the browser as an argument: the browser is started with the page's file:// address instead, and the
// page, readable by its user alone, forwards it.
//
//     auto page = ostrel::BouncePage::create("https://web.example.com/desktop-auth?nonce=…&port=5&callback=get");
//     kesp::Apps::openURL(page->url());   // file:///run/user/1000/ostrel-sign-in-Xa81Qz/sign-in.html
//
// The page and its folder go with the object. Message thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel
{

class BouncePage
{
public:
    // Writes the page (mode 0600) into a new folder of mode 0700 under the per-user temporary folder;
    // null when it cannot be written.
    static std::unique_ptr<BouncePage> create(const std::string& address);
    // Removes the page and its folder.
    ~BouncePage();
    BouncePage(const BouncePage&) = delete;
    BouncePage& operator=(const BouncePage&) = delete;

    // The page's file:// address, which holds no secret.
    std::string url() const;
    std::filesystem::path file() const { return folder / "sign-in.html"; }

private:
    explicit BouncePage(std::filesystem::path folder);

    std::filesystem::path folder;
};

namespace detail
{
// The page's HTML: a refresh to `address` and a link to it, the address escaped for an attribute.
std::string bouncePageText(std::string_view address);
// file:// and the absolute path, every byte other than an unreserved character or "/" per-cent encoded.
std::string fileUrlOf(const std::filesystem::path& path);
} // namespace detail

} // namespace ostrel
