// The main window as the application holds it, looked at from outside: a host program on a private X
// server large enough for the window, with openbox managing it, read with xprop, xwininfo and ImageMagick
// screenshots, and driven with wmctrl, xdotool and signals.
#include "hub/hub_testing.h"
#include "kesp/graphics/image.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/shell/loader_mark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace ostrel::hub
{
namespace
{
using kesp::Testing::ChildProcess;

// The tool's whole output (blank lines included, which xwininfo starts with).
std::string run(const std::vector<std::string>& command)
{
    std::string line;
    for (const auto& word : command)
        line += "'" + word + "' ";
    std::string text;
    if (FILE* pipe = popen((line + "2>/dev/null").c_str(), "r"))
    {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// Waits for a condition that another process brings about.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The names of WebKit's live processes below this one ("WebKitWebProces", "WebKitNetworkPr": the kernel
// keeps 15 characters of a name).
std::vector<std::string> webKitProcessesBelow(pid_t root)
{
    std::vector<std::string> names;
    for (int pid : kesp::Testing::processTree(root))
    {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (pid != root && std::getline(comm, name) && name.starts_with("WebKit"))
            names.push_back(name);
    }
    return names;
}

class WindowHost : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The stand-in browser's folders and WebKit's settings, inherited by the host.
        Testing::startDesktop();
        // No reset when a probe below leaves before the window manager has connected: it would drop the
        // window manager connecting meanwhile.
        server = new ChildProcess(
            {"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
            ChildProcess::Output::piped, ChildProcess::Output::discarded);
        display = ":" + server->readLine();
        manager = new ChildProcess({"env", "DISPLAY=" + display, "openbox", "--sm-disable"},
                                   ChildProcess::Output::discarded, ChildProcess::Output::discarded);
        waitFor([] { return run({"env", "DISPLAY=" + display, "wmctrl", "-m"}).find("Openbox") != std::string::npos; });
    }

    static void TearDownTestSuite()
    {
        delete manager;
        delete server;
    }

    void SetUp() override { startHost({}); }

    // The host with these extra variables, once its window is shown.
    void startHost(const std::vector<std::string>& variables)
    {
        ASSERT_NE(display, ":") << "Xvfb did not start";
        // WebKit draws a transparent page only when it composites: without, the page's clear parts
        // replace what lies below with black.
        std::vector<std::string> command{"env", "-u", "WEBKIT_DISABLE_COMPOSITING_MODE", "DISPLAY=" + display,
                                         "KESP_HEADLESS=0"};
        command.insert(command.end(), variables.begin(), variables.end());
        command.push_back(HUB_WINDOW_HOST_PATH);
        host = std::make_unique<ChildProcess>(command);
        // The host's log shares its output (no session bus here says so once); the window's id is the
        // line that names it.
        const std::string line = readLineStartingWith("window ");
        ASSERT_TRUE(line.starts_with("window ")) << line;
        window = line.substr(7);
    }

    // The first of the host's next lines that starts so, among the log lines it prints; the last line read
    // when none does.
    std::string readLineStartingWith(const std::string& start)
    {
        std::string line;
        for (int lines = 0; lines < 50 && !line.starts_with(start); ++lines)
        {
            if ((line = host->readLine(120000)).empty())
                break;
            hostLines.push_back(line);
        }
        return line;
    }

    std::string tool(std::vector<std::string> command) const
    {
        command.insert(command.begin(), {"env", "DISPLAY=" + display});
        return run(command);
    }

    // The window's pixels as RGB rows, from ImageMagick's screenshot, with its size.
    std::string screenshot(int& width, int& height) const { return screenshot(window, width, height); }

    std::string screenshot(const std::string& id, int& width, int& height) const
    {
        const std::string size = tool({"xwininfo", "-id", id});
        const auto number = [&](const std::string& key) {
            const auto at = size.find(key);
            return at == std::string::npos ? 0 : std::atoi(size.c_str() + at + key.size());
        };
        width = number("Width: ");
        height = number("Height: ");
        kesp::Testing::TemporaryFolder folder;
        const auto file = (folder.path() / "shot.rgb").string();
        tool({"import", "-window", id, "-depth", "8", "rgb:" + file});
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.size() != size_t(width) * size_t(height) * 3)
            width = height = 0;
        return bytes;
    }

    // A screenshot's RGB pixels with their size.
    struct Shot
    {
        std::string pixels;
        int width = 0, height = 0;

        std::array<int, 3> at(int x, int y) const
        {
            const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
            return {uint8_t(pixels[i]), uint8_t(pixels[i + 1]), uint8_t(pixels[i + 2])};
        }
    };

    // The window once the page's red bands show, which they do when it has loaded.
    bool shotOfLoadedPage(Shot& shot) const
    {
        return waitFor([&] {
            shot.pixels = screenshot(shot.width, shot.height);
            return shot.width > 0 &&
                   shot.at(shot.width / 2, shot.height / 2 - 300) == (std::array<int, 3>{200, 40, 40});
        });
    }

    static inline ChildProcess* server = nullptr;
    static inline ChildProcess* manager = nullptr;
    static inline std::string display;
    std::unique_ptr<ChildProcess> host;
    std::string window;
    // What the host printed so far, log lines included.
    std::vector<std::string> hostLines;
};

TEST_F(WindowHost, IsTheOstrelWindowWithItsTransparentPage)
{
    // The content takes its size once the window is laid out, after it is shown.
    std::string size;
    EXPECT_TRUE(waitFor([&] {
        host->writeLine("size");
        size = host->readLine(60000);
        return size == "size 1088x688";
    })) << size;
    EXPECT_NE(tool({"xprop", "-id", window, "WM_NAME"}).find("\"Ostrel\""), std::string::npos);
    const std::string hints = tool({"xprop", "-id", window, "WM_NORMAL_HINTS"});
    EXPECT_NE(hints.find("minimum size: 960 by 640"), std::string::npos) << hints;

    // The page's red bands appear once it has loaded; between them the page is transparent and shows the
    // glyph field below, with the page's white text on top.
    Shot shot;
    ASSERT_TRUE(shotOfLoadedPage(shot)) << "the page did not show";
    const std::string& pixels = shot.pixels;
    const int width = shot.width, height = shot.height;
    const auto at = [&](int x, int y) { return shot.at(x, y); };
    int white = 0;
    for (int y = height / 2 - 150; y < height / 2 + 150; ++y)
        for (int x = 0; x < width; ++x)
        {
            const auto p = at(x, y);
            white += p[0] > 240 && p[1] > 240 && p[2] > 240;
        }
    EXPECT_GT(white, 100) << "the page's text is missing";

    // Right of the text, the middle shows glyphs: the resting field draws them in a dim green-blue
    // (about 9, 16, 13 out of 255, brighter where the sweep passes) between black gaps, and they move.
    const auto glyphs = [&](int& lit, int& dark) {
        lit = dark = 0;
        for (int y = height / 2 - 150; y < height / 2 + 150; ++y)
            for (int x = width / 2; x < width - 20; ++x)
            {
                const auto p = at(x, y);
                lit += p[1] >= 8 && p[1] > p[0] && p[1] >= p[2] && p[1] < 120;
                dark += p[0] < 4 && p[1] < 4 && p[2] < 4;
            }
    };
    int lit = 0, dark = 0;
    glyphs(lit, dark);
    const int area = 300 * (width - 20 - width / 2);
    EXPECT_GT(lit, area / 50) << "no glyphs in the transparent middle (" << lit << " lit, " << dark << " dark)";
    EXPECT_GT(dark, area / 10) << "the middle is not a field of glyphs with gaps";
    // A view at rest on this software device holds its last frame; a stroke of the pointer wakes it.
    tool({"xdotool", "mousemove", "--window", window, std::to_string(width / 2), std::to_string(height / 2)});
    tool({"xdotool", "mousemove", "--window", window, std::to_string(width / 2 + 80), std::to_string(height / 2 + 40)});
    const std::string first = pixels;
    EXPECT_TRUE(waitFor([&] {
        shot.pixels = screenshot(shot.width, shot.height);
        return shot.width == width && pixels != first;
    })) << "the field does not move";
    glyphs(lit, dark);
    EXPECT_GT(lit, area / 50) << "the glyphs went away";
}

// Shown, with the pointer outside and nothing happening on the page, the window on lavapipe holds its
// background's last frame after a few seconds at rest and says so once: the host then takes a small share
// of a core, where it took about half a core drawing the still rate and two cores drawing every frame.
TEST_F(WindowHost, AStillWindowOnASoftwareDeviceTakesLittleProcessorTime)
{
    tool({"xdotool", "mousemove", "0", "0"});
    Shot shot;
    ASSERT_TRUE(shotOfLoadedPage(shot)) << "the page did not show";
    // The background starts once the page has loaded, and says then how it draws.
    const auto said = [&] {
        return std::any_of(hostLines.begin(), hostLines.end(), [](const std::string& line) {
            return line.ends_with(
                "[gpu] glyph background at 20 fps while still on a software device, held after 3 s at rest");
        });
    };
    for (int lines = 0; lines < 50 && !said(); ++lines)
    {
        const std::string line = host->readLine(120000);
        if (line.empty())
            break;
        hostLines.push_back(line);
    }
    EXPECT_TRUE(said());
    // Past the hold's three seconds at rest.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double before = kesp::Testing::processorSeconds(host->pid());
    const auto span = std::chrono::seconds(5);
    std::this_thread::sleep_for(span);
    const double share = (kesp::Testing::processorSeconds(host->pid()) - before) / double(span.count());
    // The bound leaves room for slower machines and the sanitizer build; the benchmark has the figure.
    EXPECT_LT(share, 0.4) << "the still window took " << share << " of a core";
}

TEST_F(WindowHost, ClosingPutsTheWindowAwayAndTheHostLivesOn)
{
    tool({"wmctrl", "-i", "-c", window});
    EXPECT_EQ(host->readLine(60000), "put away");
    EXPECT_TRUE(waitFor([&] { return tool({"xwininfo", "-id", window}).find("IsUnMapped") != std::string::npos; }));
    host->writeLine("drop");
    EXPECT_EQ(host->readLine(60000), "dropped");
    host->kill(SIGTERM);
    EXPECT_EQ(host->readLine(60000), "ended");
    EXPECT_EQ(host->wait(), 0);
}

// A hub in the tray keeps no web engine running: dropping the window ends its web and network processes,
// and surfacing it again starts a fresh page.
TEST_F(WindowHost, DroppingTheWindowEndsItsWebProcessesAndReopeningShowsThePageAgain)
{
    Shot shot;
    ASSERT_TRUE(shotOfLoadedPage(shot)) << "the page did not show";
    EXPECT_FALSE(webKitProcessesBelow(host->pid()).empty());

    tool({"wmctrl", "-i", "-c", window});
    ASSERT_EQ(readLineStartingWith("put away"), "put away");
    host->writeLine("drop");
    ASSERT_EQ(readLineStartingWith("dropped"), "dropped");
    // WebKit ends its processes on its own time once the last view and context are gone.
    std::vector<std::string> left;
    EXPECT_TRUE(waitFor([&] { return (left = webKitProcessesBelow(host->pid())).empty(); }, std::chrono::seconds(30)))
        << "still running: " << testing::PrintToString(left);
    // The page comes back also once the engine's heap was handed back while no view lived.
    std::string line;
    for (int lines = 0; lines < 50 && line.find("no web view left") == std::string::npos; ++lines)
        line = host->readLine(60000);
    EXPECT_NE(line.find("no web view left"), std::string::npos) << line;

    host->writeLine("open");
    line = readLineStartingWith("window ");
    ASSERT_TRUE(line.starts_with("window ")) << line;
    window = line.substr(7);
    EXPECT_TRUE(shotOfLoadedPage(shot)) << "the page did not show again";
    EXPECT_FALSE(webKitProcessesBelow(host->pid()).empty());
}

TEST_F(WindowHost, QuitShortcutPutsTheWindowAway)
{
    tool({"xdotool", "windowactivate", "--sync", window});
    tool({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
    EXPECT_EQ(host->readLine(60000), "put away");
    EXPECT_TRUE(waitFor([&] { return tool({"xwininfo", "-id", window}).find("IsUnMapped") != std::string::npos; }));
}

TEST_F(WindowHost, TerminationEndsTheHostWithoutAskingTheResidency)
{
    host->kill(SIGTERM);
    // "put away" would mean the quit handler was asked.
    EXPECT_EQ(host->readLine(60000), "ended");
    EXPECT_EQ(host->wait(), 0);
}

// The host where Vulkan finds no driver: one line says so, and the page's clear parts show the window's
// black, as the glyph field would be at rest, not the toolkit's grey under light text.
class WindowHostWithoutGpu : public WindowHost
{
  protected:
    void SetUp() override { startHost({"VK_ICD_FILENAMES=/nonexistent/icd.json"}); }

    // The host's lines that say it has no GPU device, up to its end.
    int noDeviceLines()
    {
        host->kill(SIGTERM);
        for (std::string line; (line = host->readLine(60000)) != "ended" && !line.empty();)
            hostLines.push_back(line);
        return int(std::count_if(hostLines.begin(), hostLines.end(), [](const std::string& line) {
            return line.find("[gpu] no Vulkan device: ") != std::string::npos;
        }));
    }
};

TEST_F(WindowHostWithoutGpu, SaysSoOnceAndKeepsTheWindowBlack)
{
    Shot shot;
    ASSERT_TRUE(shotOfLoadedPage(shot)) << "the page did not show";
    // Right of the page's text, between its bands.
    int notBlack = 0;
    for (int y = shot.height / 2 - 150; y < shot.height / 2 + 150; ++y)
        for (int x = shot.width / 2; x < shot.width - 20; ++x)
        {
            const auto p = shot.at(x, y);
            notBlack += std::max({p[0], p[1], p[2]}) > 3;
        }
    const auto middle = shot.at(shot.width * 3 / 4, shot.height / 2);
    EXPECT_EQ(notBlack, 0) << "the middle is " << middle[0] << ", " << middle[1] << ", " << middle[2];

    EXPECT_EQ(noDeviceLines(), 1);
}

// The loader a first start shows while it installs: its mark drawn still, in the loader's green, where the
// animated one stands (its centre 44 % down, a design unit 420 / 1500 pixels), with the logo's gaps clear.
TEST_F(WindowHostWithoutGpu, TheLoaderShowsItsMark)
{
    host->writeLine("loader");
    const std::string line = readLineStartingWith("loader ");
    ASSERT_TRUE(line.starts_with("loader ")) << line;
    Shot shot;
    const auto at = [&](Ostrel::LoaderMark::Point design) {
        return shot.at(int(210 + (design.x - 292.5f) * 0.28f), int(184.8f + (design.y - 255) * 0.28f));
    };
    const auto green = [](std::array<int, 3> p) {
        return std::abs(p[0] - 61) < 12 && std::abs(p[1] - 241) < 12 && std::abs(p[2] - 166) < 12;
    };
    // The window shows first, its content on a later turn.
    ASSERT_TRUE(waitFor([&] {
        shot.pixels = screenshot(line.substr(7), shot.width, shot.height);
        return shot.width == 420 && shot.height == 420 && green(at(Ostrel::LoaderMark::boxes[0].centre));
    })) << "no mark";
    // Every box's centre, the hexagon beside its cut, the middle of each half ring.
    std::vector<Ostrel::LoaderMark::Point> solid{{100, 255}, {420, 125}, {420, 385}};
    for (const auto& box : Ostrel::LoaderMark::boxes)
        solid.push_back(box.centre);
    for (const auto point : solid)
    {
        SCOPED_TRACE(testing::Message() << "mark at " << point.x << ", " << point.y);
        EXPECT_TRUE(green(at(point)));
    }
    // Inside the stadium, inside the triangle cut from the hexagon, between the left post and the hexagon.
    for (const auto gap : {Ostrel::LoaderMark::Point{420, 255}, {180, 255}, {62, 255}})
    {
        SCOPED_TRACE(testing::Message() << "gap at " << gap.x << ", " << gap.y);
        const auto p = at(gap);
        EXPECT_LT(std::max({p[0], p[1], p[2]}), 40);
    }

    EXPECT_EQ(noDeviceLines(), 1);
}

// The same host on a private session bus with Debian's status-notifier host, the watcher tray items
// register with, read with gdbus.
class WindowHostOnBus : public WindowHost
{
  protected:
    void SetUp() override
    {
        bus = std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                                      "--print-address=1"},
                                             ChildProcess::Output::piped, ChildProcess::Output::discarded);
        address = bus->readLine(60000);
        ASSERT_FALSE(address.empty()) << "no session bus";
        trayHost = std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + address,
                                     "/usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service"},
            ChildProcess::Output::discarded, ChildProcess::Output::discarded);
        ASSERT_TRUE(waitFor([&] {
            return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        {"org.kde.StatusNotifierWatcher"}) == "(true,)";
        })) << "the status-notifier host did not start";
        startHost({"DBUS_SESSION_BUS_ADDRESS=" + address});
    }

    void TearDown() override
    {
        // The host leaves the bus before the bus goes.
        host.reset();
        trayHost.reset();
        bus.reset();
    }

    // gdbus's answer on one line, empty when the call failed.
    std::string call(const std::string& destination, const std::string& path, const std::string& method,
                     const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command{"env", "DBUS_SESSION_BUS_ADDRESS=" + address, "gdbus", "call", "--session",
                                         "--dest", destination, "--object-path", path, "--method", method};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::string answer = run(command);
        while (!answer.empty() && answer.back() == '\n')
            answer.pop_back();
        return answer;
    }

    std::unique_ptr<ChildProcess> bus, trayHost;
    std::string address;
};

TEST_F(WindowHostOnBus, TheTrayItemShowsTheLogoAndStaysWhenTheWindowIsPutAway)
{
    host->writeLine("tray");
    const std::string line = host->readLine(60000);
    ASSERT_TRUE(line.starts_with("tray ")) << "no tray item: " << line;
    const std::string path = "/org/ayatana/NotificationItem/" + line.substr(5);

    // The watcher names each item by its owner's bus name and its path.
    std::string owner;
    ASSERT_TRUE(waitFor([&] {
        const std::string items = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                       "org.freedesktop.DBus.Properties.Get",
                                       {"org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
        const auto at = items.find(path);
        if (at == std::string::npos)
            return false;
        const auto start = items.rfind('\'', at);
        owner = items.substr(start + 1, at - start - 1);
        return !owner.empty();
    })) << "the item did not register";
    const auto property = [&](const char* name) {
        return call(owner, path, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", name});
    };
    EXPECT_EQ(property("Title"), "(<'Ostrel'>,)");
    EXPECT_EQ(property("Status"), "(<'Active'>,)");

    // The image is a PNG in the folder the item names: the logo, black on transparent, 180 pixels square.
    const auto text = [](const std::string& answer) {
        const auto open = answer.find("<'"), close = answer.rfind("'>");
        return open == std::string::npos || close <= open ? std::string() : answer.substr(open + 2, close - open - 2);
    };
    const std::string file = text(property("IconThemePath")) + "/" + text(property("IconName")) + ".png";
    std::ifstream in(file, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(png.empty()) << file;
    std::string error;
    const auto icon = kesp::Graphics::Image::decode(reinterpret_cast<const uint8_t*>(png.data()), int(png.size()), &error);
    ASSERT_EQ(icon.getWidth(), 180) << error;
    ASSERT_EQ(icon.getHeight(), 180);
    int black = 0, clear = 0;
    for (size_t i = 0; i < icon.getPixels().size(); i += 4)
    {
        const uint8_t* p = &icon.getPixels()[i];
        black += p[3] == 255 && p[0] < 40 && p[1] < 40 && p[2] < 40;
        clear += p[3] == 0;
    }
    EXPECT_GT(black, 180 * 180 / 50);
    EXPECT_GT(clear, 180 * 180 / 4);

    // Closing the window puts the hub into the tray: the item is still there.
    tool({"wmctrl", "-i", "-c", window});
    EXPECT_EQ(host->readLine(60000), "put away");
    EXPECT_EQ(property("Title"), "(<'Ostrel'>,)");
}

} // namespace
} // namespace ostrel::hub
