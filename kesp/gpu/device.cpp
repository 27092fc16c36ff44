/*
 * Brings up the Vulkan instance, device and queue, and does the submission, memory and descriptor
 * work on top of them. Creation may run on a detached thread: the state in `background()` tells
 * callers whether to wait, to leave a callback or to go ahead, and when createDevice fails there
 * is still a Device, only an invalid one. GPU work goes through beginCommands, which opens a
 * command buffer, and submit, which gives it the next timeline serial and parks it with its
 * keep-alives in `inFlight` until collect sees that serial reached. Buffers and images share
 * ownership of the native device, so it outlives them. Images stay in the general layout, which
 * the descriptor writes count on.
 */
#include "kesp/gpu/device.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/gpu/vulkan_internal.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kesp::GPU
{
namespace
{
struct FormatRow
{
    VkFormat vulkan;
    int32_t size;
};

// Indexed by PixelFormat; the sizes are per pixel, or per 4 x 4 block from BC1_RGBA on.
constexpr FormatRow formatRows[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, 4},
    {VK_FORMAT_B8G8R8A8_UNORM, 4},
    {VK_FORMAT_R8_UNORM, 1},
    {VK_FORMAT_R8G8_UNORM, 2},
    {VK_FORMAT_R16G16B16A16_SFLOAT, 8},
    {VK_FORMAT_R32G32B32A32_SFLOAT, 16},
    {VK_FORMAT_R32_SFLOAT, 4},
    {VK_FORMAT_R16_SFLOAT, 2},
    {VK_FORMAT_R16G16_SFLOAT, 4},
    {VK_FORMAT_R32G32_SFLOAT, 8},
    {VK_FORMAT_R16_UNORM, 2},
    {VK_FORMAT_R32_UINT, 4},
    {VK_FORMAT_R8G8B8A8_SRGB, 4},
    {VK_FORMAT_B8G8R8A8_SRGB, 4},
    {VK_FORMAT_R16G16_UNORM, 4},
    {VK_FORMAT_R16G16B16A16_UNORM, 8},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4},
    {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 4},
    {VK_FORMAT_R8_UINT, 1},
    {VK_FORMAT_R8G8_UINT, 2},
    {VK_FORMAT_R8G8B8A8_UINT, 4},
    {VK_FORMAT_R16_UINT, 2},
    {VK_FORMAT_R16G16_UINT, 4},
    {VK_FORMAT_R16G16B16A16_UINT, 8},
    {VK_FORMAT_R32G32_UINT, 8},
    {VK_FORMAT_R32G32B32A32_UINT, 16},
    {VK_FORMAT_R8_SINT, 1},
    {VK_FORMAT_R8G8_SINT, 2},
    {VK_FORMAT_R8G8B8A8_SINT, 4},
    {VK_FORMAT_R16_SINT, 2},
    {VK_FORMAT_R16G16_SINT, 4},
    {VK_FORMAT_R16G16B16A16_SINT, 8},
    {VK_FORMAT_R32_SINT, 4},
    {VK_FORMAT_R32G32_SINT, 8},
    {VK_FORMAT_R32G32B32A32_SINT, 16},
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8},
    {VK_FORMAT_BC2_UNORM_BLOCK, 16},
    {VK_FORMAT_BC3_UNORM_BLOCK, 16},
    {VK_FORMAT_BC7_UNORM_BLOCK, 16},
    {VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 8},
    {VK_FORMAT_BC2_SRGB_BLOCK, 16},
    {VK_FORMAT_BC3_SRGB_BLOCK, 16},
    {VK_FORMAT_BC7_SRGB_BLOCK, 16},
    {VK_FORMAT_BC4_UNORM_BLOCK, 8},
    {VK_FORMAT_BC4_SNORM_BLOCK, 8},
    {VK_FORMAT_BC5_UNORM_BLOCK, 16},
    {VK_FORMAT_BC5_SNORM_BLOCK, 16},
    {VK_FORMAT_BC6H_UFLOAT_BLOCK, 16},
};
constexpr uint32_t formatCount = sizeof(formatRows) / sizeof(formatRows[0]);
// The order of the rows matters as much as their number: isCompressed, isSRGB, bytesPerRow and
// formatIsInteger test raw codes such as 12, 19, 35 and 36. With 49 rows the last code is 48, the
// upper bound in isCompressed, so a new row means going through those ranges again.
static_assert(formatCount == 49);

uint32_t code(PixelFormat format)
{
    return uint32_t(format);
}

// Read once, while the instance is being made; setting it after that changes nothing.
std::atomic<bool> validationRequested{false};
std::atomic<uint32_t> validationErrors{0};

// Counts and logs errors only. Vulkan may call this from whichever thread made the offending call,
// which is why the counter is atomic.
VKAPI_ATTR VkBool32 VKAPI_CALL onValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void*)
{
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
    {
        validationErrors.fetch_add(1);
        log("kesp: Vulkan validation: ", data && data->pMessage ? data->pMessage : "(no message)");
    }
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would abort it.
    return VK_FALSE;
}

bool hasExtension(const std::vector<VkExtensionProperties>& list, const char* name)
{
    for (const auto& e : list)
        if (std::strcmp(e.extensionName, name) == 0)
            return true;
    return false;
}

// The index is three bits: 1 repeats instead of clamping, 2 filters linearly (mips included), 4
// compares. Index 3 is thus a repeating, linear sampler without comparison. samplerStateIndex
// builds the same bits, so the two must change together. A failure gives a null handle, which
// pushDescriptors treats as nothing bound.
VkSampler makeSampler(VkDevice device, int index)
{
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    const VkSamplerAddressMode address =
        (index & 1) ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeU = info.addressModeV = info.addressModeW = address;
    const bool linear = (index & 2) != 0;
    info.minFilter = info.magFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.maxAnisotropy = 1.0f;
    info.compareEnable = (index & 4) ? VK_TRUE : VK_FALSE;
    // Set for all eight samplers, but Vulkan ignores it while compareEnable is false.
    info.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    info.minLod = 0.0f;
    // The largest float, so the sampler never limits which mip level is read; the image view does.
    info.maxLod = 3.4028235e38f;
    VkSampler sampler = VK_NULL_HANDLE;
    if (vkCreateSampler(device, &info, nullptr, &sampler) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return sampler;
}

// Why the instance could not be made, for the one line that says the process has no GPU.
std::string instanceFailure(VkResult result)
{
    switch (result)
    {
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "the Vulkan loader found no driver";
    case VK_ERROR_LAYER_NOT_PRESENT: return "the validation layer is not installed";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "the loader lacks an instance extension";
    // The number is added because resultText gives one shared text for the codes it does not list.
    default: return "the Vulkan instance could not be made: " + resultText(result) + " (" + std::to_string(result) + ")";
    }
}

// Creates instance, device and queue; leaves `native` empty (invalid) when any step fails, and answers
// why ("" when it did not).
std::string createDevice(Device::Native& n)
{
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "kesp";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    std::vector<const char*> layers;
    std::vector<const char*> instanceExtensions;
    const VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT validationFeatures{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    // Loaded once, so the layer and extension asked for here and the messenger made further down
    // agree even if the flag changes in between.
    const bool validate = validationRequested.load();
    if (validate)
    {
        layers.push_back("VK_LAYER_KHRONOS_validation");
        instanceExtensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        validationFeatures.enabledValidationFeatureCount = 1;
        validationFeatures.pEnabledValidationFeatures = enables;
        instanceInfo.pNext = &validationFeatures;
    }
    // On-screen views present through X11 surfaces where the loader offers them.
    uint32_t available = 0;
    // The usual Vulkan pair of calls: with a null array it reports the count, and the second call
    // fills an array of that size. The same pattern returns below for devices, extensions and
    // queue families.
    vkEnumerateInstanceExtensionProperties(nullptr, &available, nullptr);
    std::vector<VkExtensionProperties> offered(available);
    vkEnumerateInstanceExtensionProperties(nullptr, &available, offered.data());
    // Both are needed, since the Xlib extension builds on the general surface one. Without them
    // the instance is still made, and `xlibSurface` keeps the swapchain off later.
    if (hasExtension(offered, VK_KHR_SURFACE_EXTENSION_NAME) && hasExtension(offered, "VK_KHR_xlib_surface"))
    {
        instanceExtensions.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        instanceExtensions.push_back("VK_KHR_xlib_surface");
        n.xlibSurface = true;
    }
    instanceInfo.enabledLayerCount = uint32_t(layers.size());
    instanceInfo.ppEnabledLayerNames = layers.data();
    instanceInfo.enabledExtensionCount = uint32_t(instanceExtensions.size());
    instanceInfo.ppEnabledExtensionNames = instanceExtensions.data();
    if (const VkResult result = vkCreateInstance(&instanceInfo, nullptr, &n.instance); result != VK_SUCCESS)
    {
        // Cleared so that the destructor's null test skips an instance that was never made.
        n.instance = VK_NULL_HANDLE;
        return instanceFailure(result);
    }
    if (validate)
    {
        // Extension functions have to be looked up at run time. When the lookup gives null no
        // messenger is made, so the validation error count stays at zero.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(n.instance, "vkCreateDebugUtilsMessengerEXT"));
        VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
        info.pfnUserCallback = onValidationMessage;
        if (create)
            create(n.instance, &info, nullptr, &n.messenger);
    }

    uint32_t count = 0;
    vkEnumeratePhysicalDevices(n.instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(n.instance, &count, devices.data());
    // Prefer a real GPU; the software driver serves where there is none.
    auto rank = [](VkPhysicalDeviceType type)
    {
        switch (type)
        {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        default: return 3;
        }
    };
    if (devices.empty())
        return "the driver offers no GPU";
    // One worse than the worst rank, 3, so the first eligible device is taken whatever its type.
    // The comparison below is strict, so of two discrete GPUs the one listed first is kept.
    int best = 4;
    for (VkPhysicalDevice candidate : devices)
    {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(candidate, &p);
        if (p.apiVersion < VK_API_VERSION_1_3)
            continue;
        uint32_t extensionCount = 0;
        vkEnumerateDeviceExtensionProperties(candidate, nullptr, &extensionCount, nullptr);
        std::vector<VkExtensionProperties> extensions(extensionCount);
        vkEnumerateDeviceExtensionProperties(candidate, nullptr, &extensionCount, extensions.data());
        // Bindings reach shaders only through push descriptors here, with no descriptor pool to
        // fall back on, so a device without the extension is passed over however well it ranks.
        if (!hasExtension(extensions, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME))
            continue;
        if (rank(p.deviceType) < best)
        {
            best = rank(p.deviceType);
            n.physical = candidate;
            // Overwritten along with `physical` at each better candidate, so the flag describes
            // the device finally chosen and not one seen earlier.
            n.swapchain = n.xlibSurface && hasExtension(extensions, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        }
    }
    if (!n.physical)
        return "no GPU offers Vulkan 1.3 with push descriptors";
    vkGetPhysicalDeviceProperties(n.physical, &n.properties);
    const std::string name = textForLog(n.properties.deviceName, 80);
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    VkPhysicalDeviceProperties2 properties2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    properties2.pNext = &subgroup;
    vkGetPhysicalDeviceProperties2(n.physical, &properties2);
    n.subgroupSize = subgroup.subgroupSize;
    // Kept because memoryType searches this list for every allocation.
    vkGetPhysicalDeviceMemoryProperties(n.physical, &n.memory);

    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(n.physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> familyProperties(families);
    vkGetPhysicalDeviceQueueFamilyProperties(n.physical, &families, familyProperties.data());
    bool found = false;
    // Both bits must be set in the same family, as one queue takes drawing and compute alike. A
    // family with compute alone fails the comparison. Having a single queue is also what lets
    // plain barriers order all the work.
    for (uint32_t i = 0; i < families && !found; ++i)
        if ((familyProperties[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
            (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT))
        {
            n.family = i;
            found = true;
        }
    if (!found)
        return name + " has no queue for both graphics and compute";

    VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    // The chain runs features, 1.1, 1.2, 1.3. The query fills it in, and the same chain is later
    // passed to vkCreateDevice, so each feature the driver reports is enabled unless it is cleared
    // in between.
    features11.pNext = &features12;
    features12.pNext = &features13;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &features11;
    vkGetPhysicalDeviceFeatures2(n.physical, &features);
    // Checked before the device is made because submit, waitFor and collect all rest on the
    // timeline semaphore.
    if (!features13.dynamicRendering || !features12.timelineSemaphore)
        return name + " lacks dynamic rendering or timeline semaphores";
    // Bounds checks cost every access and the runtime validates its own bindings.
    features.features.robustBufferAccess = VK_FALSE;
    features13.robustImageAccess = VK_FALSE;
    // Needs both the arithmetic and 16-bit values in storage buffers; either one alone does not
    // count as support.
    n.float16 = features12.shaderFloat16 && features11.storageBuffer16BitAccess;
    n.sampleRateShading = features.features.sampleRateShading;
    n.bcCompression = features.features.textureCompressionBC;
    n.cubeArrays = features.features.imageCubeArray;
    // Decides which list of formats supportsComputeReadWrite consults.
    n.storageImageFormats = features.features.shaderStorageImageExtendedFormats &&
                            features.features.shaderStorageImageReadWithoutFormat;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueFamilyIndex = n.family;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    std::vector<const char*> extensions{VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
    if (n.swapchain)
        extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // The features travel in this chain, so pEnabledFeatures stays null; Vulkan does not allow
    // both at once.
    deviceInfo.pNext = &features;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    deviceInfo.enabledExtensionCount = uint32_t(extensions.size());
    deviceInfo.ppEnabledExtensionNames = extensions.data();
    if (const VkResult result = vkCreateDevice(n.physical, &deviceInfo, nullptr, &n.device); result != VK_SUCCESS)
    {
        n.device = VK_NULL_HANDLE;
        return name + " refused a device: " + resultText(result) + " (" + std::to_string(result) + ")";
    }
    vkGetDeviceQueue(n.device, n.family, 0, &n.queue);
    n.pushDescriptors = true;
    n.pushDescriptorSet =
        reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(n.device, "vkCmdPushDescriptorSetKHR"));

    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Each command buffer is recorded once, submitted and freed by collect, so the pool is told to
    // expect short lives. Buffers are not reset one by one, hence no reset flag.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    poolInfo.queueFamilyIndex = n.family;
    VkSemaphoreTypeCreateInfo timelineType{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    // The counter starts at 0 and the first submission signals 1, which leaves serial 0 free to
    // mean "nothing was submitted".
    timelineType.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    semaphoreInfo.pNext = &timelineType;
    if (vkCreateCommandPool(n.device, &poolInfo, nullptr, &n.pool) != VK_SUCCESS ||
        vkCreateSemaphore(n.device, &semaphoreInfo, nullptr, &n.timeline) != VK_SUCCESS)
    {
        // The || stops at the first failure, so no semaphore exists at this point: either the pool
        // failed and it was never tried, or it failed itself. The device goes last, after what was
        // made from it.
        vkDestroyCommandPool(n.device, n.pool, nullptr);
        vkDestroyDevice(n.device, nullptr);
        // A null device makes the destructor skip the whole device part, which has just been
        // destroyed here.
        n.device = VK_NULL_HANDLE;
        n.pool = VK_NULL_HANDLE;
        return name + " gave no command pool or timeline semaphore";
    }
    // Eight covers every combination of the three sampler bits. One that fails stays null and does
    // not make the device invalid.
    for (int i = 0; i < 8; ++i)
        n.samplers[size_t(i)] = makeSampler(n.device, i);
    return {};
}

std::atomic<uint32_t> commandBufferFailures{0};
// Makes waitFor report a timeout even when the wait succeeded.
std::atomic<bool> waitsTimeOut{false};
// In nanoseconds: 30 seconds for a single wait.
std::atomic<uint64_t> waitBudgetNs{30'000'000'000ull};
} // namespace

namespace
{
std::atomic<void (*)(const std::string&)> logObserver{nullptr};
}

// Replaces the previous observer; null turns it off. The observer runs on whichever thread logs,
// the creation thread included, and whenReady logs with the background mutex held, so it must not
// call isReady, whenReady or waitUntilReady.
void setLogObserver(void (*observer)(const std::string&))
{
    logObserver.store(observer);
}

void gpuLog(const std::string& text)
{
    log(text);
    // Loaded once into a local, so an observer cleared by another thread between the test and the
    // call cannot turn this into a call through null.
    if (auto observer = logObserver.load())
        observer(text);
}

// fetch_add gives the count before this failure, so failures 1 to 16 (n from 0 to 15) are logged
// in full, the 17th logs the closing notice, and later ones are only counted. Failed waits come
// through here too, so the count covers more than submissions.
void reportCommandBufferFailure(const std::string& label, int32_t result)
{
    const uint32_t n = commandBufferFailures.fetch_add(1);
    if (n < 16)
        gpuLog(std::string("kesp: a ") + platformName + " command buffer failed on the GPU" +
               (label.empty() ? std::string() : " (" + label + ")") + ", so none of its work landed - " +
               "domain VkResult, code " + std::to_string(result) + ": " + resultText(result));
    else if (n == 16)
        gpuLog(std::string("kesp: further ") + platformName + " command buffer failures are not logged");
}

uint32_t commandBufferFailureCount()
{
    return commandBufferFailures.load();
}

std::string resultText(int32_t result)
{
    switch (result)
    {
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory";
    case VK_ERROR_DEVICE_LOST: return "the device was lost";
    case VK_TIMEOUT: return "the wait timed out";
    case VK_ERROR_INITIALIZATION_FAILED: return "initialisation failed";
    default: return "the driver reported an error";
    }
}

// Codes 36 (BC1_RGBA) to 48 (BC6H), the block rows at the end of the table.
bool isCompressed(PixelFormat format)
{
    return code(format) >= 36 && code(format) <= 48;
}

// Codes 12 and 13 are the two 8-bit sRGB formats; 40 to 43 are the sRGB forms of BC1, BC2, BC3 and
// BC7.
bool isSRGB(PixelFormat format)
{
    const uint32_t c = code(format);
    return c == 12 || c == 13 || (c >= 40 && c <= 43);
}

bool isRenderable(PixelFormat format)
{
    return format != PixelFormat::RGB9E5Float && !isCompressed(format);
}

// A code past the table gives 0, and callers that multiply by the size then get 0 as well.
int32_t pixelSize(PixelFormat format)
{
    return code(format) < formatCount ? formatRows[code(format)].size : 0;
}

// For compressed formats this is the size of one row of blocks, with a partly covered block
// counted whole. BC1 at width 10 has (10 + 3) / 4 = 3 blocks of 8 bytes, so 24; RGBA8 at width 10
// gives 40. Widening to 64 bits comes before the multiplication, so large images do not overflow.
int64_t bytesPerRow(PixelFormat format, int32_t width)
{
    if (isCompressed(format))
        return int64_t((width + 3) / 4) * pixelSize(format);
    if (code(format) <= 35)
        return int64_t(width) * pixelSize(format);
    return 0;
}

// The number of rows that bytesPerRow applies to: a height of 10 is 3 block rows when compressed
// and 10 otherwise.
int32_t blockRows(PixelFormat format, int32_t height)
{
    return isCompressed(format) ? (height + 3) / 4 : height;
}

// Gives 0 to 7, the slot makeSampler filled with the same meaning. Repeat with filter 0 and no
// comparison is 1 + 2 + 0 = 3. Any address mode other than 1 counts as clamping, and any filter
// other than 0 as nearest.
int samplerStateIndex(const Sampler& sampler)
{
    return (sampler.addressMode == 1 ? 1 : 0) + (sampler.filter == 0 ? 2 : 0) +
           (sampler.compareFunction == 1 ? 4 : 0);
}

VkFormat vulkanFormat(PixelFormat format)
{
    return code(format) < formatCount ? formatRows[code(format)].vulkan : VK_FORMAT_UNDEFINED;
}

// R32Uint sits apart at code 11; the other integer formats are the unbroken run 19 to 35.
bool formatIsInteger(PixelFormat format)
{
    return format == PixelFormat::R32Uint || (code(format) >= 19 && code(format) <= 35);
}

// Folds "no native part" and "creation failed" into one null, which makeBuffer and makeImage
// accept and answer with null.
std::shared_ptr<Device::Native> deviceNative(const Device& device)
{
    return device.native() && device.native()->isValid() ? device.native() : nullptr;
}

// ---- Device ----

namespace
{
// The background creation: not started, running, or over (the device exists, valid or not).
enum class Creation
{
    notStarted,
    running,
    over,
};

// The mutex guards `creation`, `held` and `waiting`. `changed` is signalled both when creation
// ends and when a test lets go of its hold, so each wait tests its own condition.
struct Background
{
    std::mutex mutex;
    std::condition_variable changed;
    Creation creation = Creation::notStarted;
    bool held = false;
    std::vector<std::function<void()>> waiting;
};

// A function-local static is built on first use, under the language's own lock, so this works from
// any thread and whatever order other statics start in.
Background& background()
{
    static Background state;
    return state;
}

constexpr size_t maxWaitingCallbacks = 256;

// Marking creation over and taking the callbacks happen under one lock, so whenReady either queues
// in time to be taken here or sees `over` and calls directly; no callback falls between the two.
void finishBackgroundCreation()
{
    auto& state = background();
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(state.mutex);
        state.creation = Creation::over;
        callbacks.swap(state.waiting);
    }
    state.changed.notify_all();
    // Handed over after the lock is released, so a callback that asks isReady does not meet a
    // mutex held by this thread.
    for (auto& callback : callbacks)
        Threads::callAsync(std::move(callback));
}
} // namespace

// The first call builds the device, and calls from other threads block until that is done, so
// calling this during a background creation waits for it. If the constructor throws, the static
// stays unbuilt and the next call tries again.
Device& Device::shared()
{
    static Device device;
    return device;
}

// Only the first call starts a thread; calls during or after creation return at once.
void Device::createInBackground()
{
    auto& state = background();
    {
        std::lock_guard lock(state.mutex);
        if (state.creation != Creation::notStarted)
            return;
        // Set before the thread exists, so a whenReady call right after this function returns
        // queues its callback instead of finding `notStarted`.
        state.creation = Creation::running;
    }
    try
    {
        std::thread([] {
            try
            {
                (void)shared();
            }
            catch (const std::exception& e)
            {
                // An exception leaving a thread's function would end the process, so both kinds
                // are caught and logged here.
                gpuLog(std::string("[gpu] no Vulkan device: ") + e.what());
            }
            catch (...)
            {
                gpuLog("[gpu] no Vulkan device: the driver threw");
            }
            try
            {
                // Reached after a throw as well, so waiting threads and callbacks are released
                // whether or not there is a usable device.
                finishBackgroundCreation();
            }
            catch (...)
            {
                // Out of memory while handing the callbacks over: the views stay still.
            }
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread: the device is made on first use, as without a background creation.
        std::lock_guard lock(state.mutex);
        state.creation = Creation::notStarted;
    }
}

// Says only that no background creation is running. It is true before anything was started, when
// shared() would build the device on the calling thread, and also after a failure, so isValid
// still has to be asked.
bool Device::isReady()
{
    auto& state = background();
    std::lock_guard lock(state.mutex);
    return state.creation != Creation::running;
}

// Unless a background creation is running, the callback runs at once on the calling thread, before
// this returns. Otherwise it is queued, or dropped with a log line when 256 are already waiting.
void Device::whenReady(std::function<void()> callback)
{
    auto& state = background();
    {
        std::lock_guard lock(state.mutex);
        if (state.creation == Creation::running)
        {
            if (state.waiting.size() < maxWaitingCallbacks)
                state.waiting.push_back(std::move(callback));
            else
                gpuLog("[gpu] too many views wait for the device; one stays still");
            return;
        }
    }
    // Outside the lock, since the callback may call isReady or whenReady and the mutex is not
    // recursive.
    callback();
}

// False when the limit passes first. True does not mean the device is valid, and it comes at once
// if no background creation was started.
bool Device::waitUntilReady(Time::MS limit)
{
    auto& state = background();
    std::unique_lock lock(state.mutex);
    return state.changed.wait_for(lock, limit, [&] { return state.creation != Creation::running; });
}

namespace Testing
{
// Holds back the Device constructor, so it has an effect only before the first shared() call.
void holdDeviceCreation()
{
    std::lock_guard lock(background().mutex);
    background().held = true;
}

void setWaitsTimeOut(bool on)
{
    waitsTimeOut.store(on);
}

void setWaitBudget(std::chrono::nanoseconds budget)
{
    // At least 1 ns: a negative count cast to unsigned would become an enormous wait, so -5
    // becomes 1.
    waitBudgetNs.store(uint64_t(std::max<int64_t>(1, budget.count())));
}

void releaseDeviceCreation()
{
    {
        std::lock_guard lock(background().mutex);
        background().held = false;
    }
    background().changed.notify_all();
}
} // namespace Testing

// Has to come before the device is created, since the layer is chosen with the instance.
void Device::requestValidation()
{
    validationRequested.store(true);
}

uint32_t Device::validationErrorCount()
{
    return validationErrors.load();
}

Device::Device() : nativePart(std::make_shared<Native>())
{
    {
        auto& state = background();
        std::unique_lock lock(state.mutex);
        // Passes straight through unless a test holds creation, and then for at most 120 seconds.
        // The wait gives up the mutex, so isReady and whenReady keep working meanwhile.
        state.changed.wait_for(lock, std::chrono::seconds(120), [&] { return !state.held; });
    }
    // Made once per process, so this is the one line that says why nothing is drawn on the GPU.
    if (const std::string failure = createDevice(*nativePart); !failure.empty())
        gpuLog("[gpu] no Vulkan device: " + failure);
    // Made for an invalid device too, so `timestamps.native` is never null after construction.
    timestamps.native = std::make_shared<GpuTimestamps::Native>();
    timestamps.native->device = nativePart;
}

Device::~Device()
{
    // Lists in flight can hold images that in turn own the native part, a circle that would keep
    // it alive for good. Draining the queue lets collect empty those lists, and the native part
    // then goes with its last owner.
    waitIdle();
}

bool Device::isValid() const
{
    return nativePart->isValid();
}

bool Device::isSoftware() const
{
    return nativePart->isValid() && nativePart->properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
}

// maskFeaturesForTesting makes this and the sample-rate query answer no on hardware that has the
// feature.
bool Device::supportsShaderFloat16() const
{
    return isValid() && nativePart->float16 && !maskFeaturesForTesting;
}

bool Device::supportsSampleRateShading() const
{
    return isValid() && nativePart->sampleRateShading && !maskFeaturesForTesting;
}

// One sample needs no support, so counts below 2 pass even without a device. Others must be powers
// of two: 4 & 3 is 0, while 6 & 5 is 4 and fails. Vulkan's sample flags equal their counts, so 4
// tests bit 4, and it must be set for colour and depth attachments both.
bool Device::supportsTextureSampleCount(int count) const
{
    if (count < 2)
        return true;
    if (!isValid() || (count & (count - 1)) != 0)
        return false;
    const auto& limits = nativePart->properties.limits;
    const VkSampleCountFlags all = limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts;
    return (all & VkSampleCountFlags(count)) != 0;
}

bool Device::supportsBCTextureCompression() const
{
    return isValid() && nativePart->bcCompression;
}

bool Device::supportsCubeArrays() const
{
    return isValid() && nativePart->cubeArrays;
}

// Decided from the format alone, without asking the driver; supportsComputeReadWrite starts here
// and then does ask.
bool Device::supportsComputeWrite(PixelFormat format) const
{
    return isValid() && isRenderable(format) && !isSRGB(format) && format != PixelFormat::BGRA8Unorm;
}

bool Device::supportsComputeReadWrite(PixelFormat format) const
{
    if (!supportsComputeWrite(format))
        return false;
    using P = PixelFormat;
    // The single-channel 32-bit formats, used when the device lacks the storage features behind
    // `storageImageFormats`. RGBA8Unorm is in the second list only and is refused on such a
    // device, while R32Float is in both.
    static constexpr P tier1[] = {P::R32Float, P::R32Uint, P::R32Sint};
    static constexpr P tier2[] = {P::RGBA8Unorm, P::R8Unorm,   P::RGBA16Float, P::RGBA32Float, P::R32Float,
                                  P::R16Float,   P::R32Uint,   P::R8Uint,      P::RGBA8Uint,   P::R16Uint,
                                  P::RGBA16Uint, P::RGBA32Uint, P::R8Sint,     P::RGBA8Sint,   P::R16Sint,
                                  P::RGBA16Sint, P::R32Sint,   P::RGBA32Sint};
    const bool inTier1 = std::find(std::begin(tier1), std::end(tier1), format) != std::end(tier1);
    const bool inTier2 = std::find(std::begin(tier2), std::end(tier2), format) != std::end(tier2);
    if (!(nativePart->storageImageFormats ? inTier2 : inTier1))
        return false;
    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(nativePart->physical, vulkanFormat(format), &properties);
    // The optimal tiling bits are the ones that matter, as makeImage creates its images with that
    // tiling.
    return (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
}

// This and the other limit queries give 0 without a valid device, so a size compared with them is
// refused.
uint32_t Device::maxThreadgroupMemory() const
{
    return isValid() ? nativePart->properties.limits.maxComputeSharedMemorySize : 0;
}

uint32_t Device::maxThreadgroupThreads() const
{
    return isValid() ? nativePart->properties.limits.maxComputeWorkGroupInvocations : 0;
}

int32_t Device::maxTextureSize() const
{
    return isValid() ? int32_t(nativePart->properties.limits.maxImageDimension2D) : 0;
}

// Successful allocations since the device was made, not live ones: the buffer and image
// destructors do not lower it. Relaxed order is enough for a plain counter.
uint64_t Device::memoryAllocationCount() const
{
    return isValid() ? nativePart->allocations.load(std::memory_order_relaxed) : 0;
}

uint32_t Device::maxStorageBufferRange() const
{
    return isValid() ? nativePart->properties.limits.maxStorageBufferRange : 0;
}

bool Device::supportsHalfSimdMatrix() const
{
    return false;
}

bool Device::supportsBFloat16SimdMatrix() const
{
    return false;
}

void Device::waitIdle()
{
    if (!isValid())
        return;
    vkQueueWaitIdle(nativePart->queue);
    nativePart->collect();
}

// ---- Native ----

Device::Native::~Native()
{
    if (device)
    {
        vkDeviceWaitIdle(device);
        collect();
        // collect has freed what the timeline reports as finished. Entries remain when the counter
        // cannot be read, as after a lost device, and are freed here regardless.
        for (auto& f : inFlight)
            vkFreeCommandBuffers(device, pool, 1, &f.commandBuffer);
        inFlight.clear();
        for (VkSampler s : samplers)
            if (s)
                vkDestroySampler(device, s, nullptr);
        // Vulkan wants everything made from a device destroyed before the device itself.
        vkDestroySemaphore(device, timeline, nullptr);
        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    // After the device, so errors raised while it is torn down still reach the callback, and
    // before the instance it belongs to.
    if (messenger)
    {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy)
            destroy(instance, messenger, nullptr);
    }
    if (instance)
        vkDestroyInstance(instance, nullptr);
}

// All types are tried for `wanted` before any for `fallback`, so a preferred type late in the list
// beats an earlier fallback. `bits` has one bit per permitted type: 6 allows only types 1 and 2. A
// fallback of 0 accepts any permitted type. UINT32_MAX means none fits.
uint32_t Device::Native::memoryType(uint32_t bits, VkMemoryPropertyFlags wanted,
                                    VkMemoryPropertyFlags fallback) const
{
    for (VkMemoryPropertyFlags flags : {wanted, fallback})
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags)
                return i;
    return UINT32_MAX;
}

// Each call makes its own Vulkan allocation, which the caller frees. Null covers both no suitable
// type and out of memory.
VkDeviceMemory Device::Native::allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted,
                                        VkMemoryPropertyFlags fallback) const
{
    const uint32_t type = memoryType(requirements.memoryTypeBits, wanted, fallback);
    if (type == UINT32_MAX)
        return VK_NULL_HANDLE;
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = type;
    VkDeviceMemory result = VK_NULL_HANDLE;
    if (vkAllocateMemory(device, &info, nullptr, &result) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    allocations.fetch_add(1, std::memory_order_relaxed);
    return result;
}

// Gives a buffer already recording, or null when none can be allocated; it must go to submit,
// which takes it over. Vulkan lets only one thread at a time use a pool or queue, and no lock is
// taken here, so this, submit and collect must not overlap between threads.
VkCommandBuffer Device::Native::beginCommands()
{
    // Finished buffers are freed first, so a caller that only ever submits does not let them pile
    // up.
    collect();
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(device, &info, &commandBuffer) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commandBuffer, &begin);
    // Work submitted earlier (uploads, earlier frames) is ordered before this command buffer.
    fullBarrier(commandBuffer);
    return commandBuffer;
}

// Takes over the command buffer in every case: freed at once on failure, otherwise by collect.
// Returns the serial to wait for, or 0 on failure, when the keep-alive list is dropped as well
// since the GPU never uses it.
uint64_t Device::Native::submit(VkCommandBuffer commandBuffer, KeepAlive keepAlive, const std::string& label,
                                VkSemaphore alsoSignal)
{
    // Makes this buffer's writes visible to later submissions and to the CPU reading mapped memory
    // once the serial is reached.
    fullBarrier(commandBuffer);
    VkResult result = vkEndCommandBuffer(commandBuffer);
    // Only a candidate until the queue accepts it. Raising `submitted` earlier would leave a
    // serial that nothing signals, and waiting on it would use up the whole budget.
    const uint64_t serial = submitted + 1;
    if (result == VK_SUCCESS)
    {
        VkTimelineSemaphoreSubmitInfo timelineInfo{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
        const VkSemaphore signals[] = {timeline, alsoSignal};
        // Vulkan wants a value for each semaphore; the 0 belongs to `alsoSignal` and is ignored
        // for a binary semaphore.
        const uint64_t values[] = {serial, 0};
        const uint32_t signalCount = alsoSignal ? 2 : 1;
        timelineInfo.signalSemaphoreValueCount = signalCount;
        timelineInfo.pSignalSemaphoreValues = values;
        VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        info.pNext = &timelineInfo;
        info.commandBufferCount = 1;
        info.pCommandBuffers = &commandBuffer;
        info.signalSemaphoreCount = signalCount;
        info.pSignalSemaphores = signals;
        result = vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE);
    }
    if (result != VK_SUCCESS)
    {
        reportCommandBufferFailure(label, result);
        vkFreeCommandBuffers(device, pool, 1, &commandBuffer);
        return 0;
    }
    submitted = serial;
    inFlight.push_back({serial, commandBuffer, std::move(keepAlive)});
    return serial;
}

// An error reads as 0, nothing finished, so collect then frees nothing the GPU may still use.
uint64_t Device::Native::completedSerial() const
{
    uint64_t value = 0;
    if (vkGetSemaphoreCounterValue(device, timeline, &value) != VK_SUCCESS)
        return 0;
    return value;
}

// Serial 0 and serials not yet submitted return true at once, since nothing would signal them.
// False means the wait timed out or failed, and the work may still be running.
bool Device::Native::waitFor(uint64_t serial)
{
    if (serial == 0 || serial > submitted)
        return true;
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &timeline;
    info.pValues = &serial;
    VkResult result = vkWaitSemaphores(device, &info, waitBudgetNs.load());
    // The real wait comes first, so under the test switch the work is finished even though the
    // caller hears of a timeout.
    if (result == VK_SUCCESS && waitsTimeOut.load())
        result = VK_TIMEOUT;
    if (result != VK_SUCCESS)
    {
        reportCommandBufferFailure("wait", result);
        return false;
    }
    collect();
    return true;
}

// submit appends rising serials, so the finished entries form the front of the list: with 5, 6 and
// 7 in flight and 6 reached, the first two go. Dropping a keep-alive may destroy images or
// buffers, which must wait until the GPU is done with them.
void Device::Native::collect()
{
    if (inFlight.empty())
        return;
    const uint64_t done = completedSerial();
    size_t finished = 0;
    while (finished < inFlight.size() && inFlight[finished].serial <= done)
    {
        InFlight& f = inFlight[finished++];
        vkFreeCommandBuffers(device, pool, 1, &f.commandBuffer);
        f.keepAlive.clear();
        // Up to four emptied lists are kept for takeKeepAlive to hand out again.
        if (spareKeepAlives.size() < 4)
            spareKeepAlives.push_back(std::move(f.keepAlive));
    }
    inFlight.erase(inFlight.begin(), inFlight.begin() + std::ptrdiff_t(finished));
}

KeepAlive Device::Native::takeKeepAlive()
{
    if (spareKeepAlives.empty())
        return {};
    KeepAlive list = std::move(spareKeepAlives.back());
    spareKeepAlives.pop_back();
    return list;
}

// The entries form a ring, so a frame overwrites the one recorded a full ring earlier; the index
// is stored beside the serial to tell them apart.
void Device::Native::recordFrameSerial(uint64_t frameIndex, uint64_t serial)
{
    frameSerials[frameIndex % frameSerials.size()] = {frameIndex, serial};
}

// Take a ring of 3 entries and frame 4, which uses entry 1. If the entry holds 4, its serial is
// waited for; if it holds 7, frame 4 is long past and nothing is waited for; if it still holds 1,
// frame 4 has recorded no serial, so everything submitted so far is waited for.
void Device::Native::waitForFrame(uint64_t frameIndex)
{
    const auto& entry = frameSerials[frameIndex % frameSerials.size()];
    if (entry.first == frameIndex)
        waitFor(entry.second);
    else if (frameIndex + frameSerials.size() <= entry.first)
        return; // long finished: a newer frame took its entry after waiting for it
    else
        waitFor(submitted);
}

// Orders everything before it against everything after it, across all stages. Only writes are
// listed as the source because a read followed by a write needs ordering but no cache flush. No
// layouts are involved, as images stay in the general one.
void fullBarrier(VkCommandBuffer commandBuffer)
{
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
}

// ---- Buffers and images ----

BufferNative::~BufferNative()
{
    // Null when makeBuffer failed before creating anything, so there is nothing to undo.
    if (!device)
        return;
    if (mapped)
        vkUnmapMemory(device->device, memory);
    vkDestroyBuffer(device->device, buffer, nullptr);
    vkFreeMemory(device->device, memory, nullptr);
}

// The memory is mapped for the buffer's whole life and is coherent, so CPU writes need no flush.
// Null is returned for a size of zero or less, an invalid device or any failed step.
std::shared_ptr<BufferNative> makeBuffer(const std::shared_ptr<Device::Native>& device, int64_t size)
{
    if (!device || !device->isValid() || size <= 0)
        return nullptr;
    auto b = std::make_shared<BufferNative>();
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = VkDeviceSize(size);
    // Every role the code may need, so one kind of buffer serves as vertex, index, uniform,
    // storage or copy data.
    info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                 VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                 VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (vkCreateBuffer(device->device, &info, nullptr, &b->buffer) != VK_SUCCESS)
        return nullptr;
    // From here on the destructor cleans up, so the early returns below leak neither buffer nor
    // memory.
    b->device = device;
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device->device, b->buffer, &requirements);
    b->memory = device->allocate(requirements,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!b->memory || vkBindBufferMemory(device->device, b->buffer, b->memory, 0) != VK_SUCCESS ||
        vkMapMemory(device->device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped) != VK_SUCCESS)
    {
        // The destructor unmaps whenever this is set, and nothing was mapped.
        b->mapped = nullptr;
        return nullptr;
    }
    // New Vulkan memory has undefined contents. Only the requested size is cleared, not the
    // padding the driver may add.
    std::memset(b->mapped, 0, size_t(size));
    b->size = size;
    return b;
}

ImageNative::~ImageNative()
{
    if (!device)
        return;
    // Views go before the image they look at, and the image before its memory. With `ownsImage`
    // false only the views and the memory go; vkFreeMemory ignores null.
    for (auto& [key, v] : views)
        vkDestroyImageView(device->device, v, nullptr);
    vkDestroyImageView(device->device, view, nullptr);
    if (ownsImage)
        vkDestroyImage(device->device, image, nullptr);
    vkFreeMemory(device->device, memory, nullptr);
}

// Makes a view on first request and returns the same one after that. The image owns it, so callers
// must not destroy it. A mask of 0 means the image's own aspect.
VkImageView ImageNative::viewOf(VkImageViewType type, uint32_t level, uint32_t levelCount, uint32_t slice,
                                uint32_t sliceCount, VkImageAspectFlags aspectMask)
{
    if (!aspectMask)
        aspectMask = aspect;
    // From the top: aspect from bit 59, view type from 56, level from 48, level count from 40,
    // first slice from 20, slice count below. Levels and level counts must stay below 256 and
    // slices below 1048576, so real counts are needed and not Vulkan's "all remaining" value,
    // which would spill into other fields.
    const uint64_t key = (uint64_t(aspectMask & 7u) << 59) | (uint64_t(type) << 56) | (uint64_t(level) << 48) | (uint64_t(levelCount) << 40) |
                         (uint64_t(slice) << 20) | uint64_t(sliceCount);
    // Held through creation as well, so two threads asking for the same view do not both make it.
    std::lock_guard lock(viewLock);
    for (auto& [k, v] : views)
        if (k == key)
            return v;
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = image;
    info.viewType = type;
    info.format = format;
    info.subresourceRange = {aspectMask, level, levelCount, slice, sliceCount};
    VkImageView result = VK_NULL_HANDLE;
    // A failure is not remembered, so the next request tries again.
    if (vkCreateImageView(device->device, &info, nullptr, &result) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    views.emplace_back(key, result);
    return result;
}

// Returns an image already queued for its move to the general layout, or null. It records and
// submits its own command buffer, so the one-thread rule of beginCommands applies here too.
std::shared_ptr<ImageNative> makeImage(const std::shared_ptr<Device::Native>& device, const ImageCreate& c)
{
    if (!device || !device->isValid())
        return nullptr;
    auto image = std::make_shared<ImageNative>();
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.flags = c.flags;
    info.imageType = c.type;
    info.format = c.format;
    info.extent = {c.width, c.height, c.depth};
    info.mipLevels = c.levels;
    info.arrayLayers = c.layers;
    info.samples = c.samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = c.usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Asked beforehand because creating an image the driver does not support is invalid use of
    // Vulkan, not something vkCreateImage promises to report.
    VkImageFormatProperties limits;
    if (vkGetPhysicalDeviceImageFormatProperties(device->physical, info.format, info.imageType, info.tiling,
                                                 info.usage, info.flags, &limits) != VK_SUCCESS ||
        c.width > limits.maxExtent.width || c.height > limits.maxExtent.height ||
        c.depth > limits.maxExtent.depth || c.levels > limits.maxMipLevels ||
        c.layers > limits.maxArrayLayers || !(limits.sampleCounts & c.samples))
        return nullptr;
    if (vkCreateImage(device->device, &info, nullptr, &image->image) != VK_SUCCESS)
        return nullptr;
    // As with buffers, setting the device hands cleanup on the later returns to the destructor.
    image->device = device;
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device->device, image->image, &requirements);
    image->memory = device->allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!image->memory || vkBindImageMemory(device->device, image->image, image->memory, 0) != VK_SUCCESS)
        return nullptr;
    const bool depthFormat = c.format == VK_FORMAT_D32_SFLOAT || c.format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    image->aspect = depthFormat ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    // Layout changes on a combined depth and stencil image must name both aspects, while a view
    // used for sampling may name only one. The barrier therefore uses this mask and the views use
    // `aspect`.
    const VkImageAspectFlags allAspects =
        c.format == VK_FORMAT_D32_SFLOAT_S8_UINT ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                                 : image->aspect;
    image->format = c.format;
    image->width = c.width;
    image->height = c.height;
    image->depth = c.depth;
    image->levels = c.levels;
    image->layers = c.layers;
    image->samples = c.samples;
    image->is3D = c.type == VK_IMAGE_TYPE_3D;
    VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = image->image;
    viewInfo.viewType = c.viewType;
    viewInfo.format = c.format;
    viewInfo.subresourceRange = {image->aspect, 0, c.levels, 0, c.layers};
    if (vkCreateImageView(device->device, &viewInfo, nullptr, &image->view) != VK_SUCCESS)
        return nullptr;

    // Images live in the general layout from here on; the transition goes ahead of any use on the queue.
    VkCommandBuffer commandBuffer = device->beginCommands();
    if (!commandBuffer)
        return nullptr;
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // Undefined means the old contents need not be kept, and nothing has used the image, so the
    // barrier has no source access to wait for.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image->image;
    barrier.subresourceRange = {allAspects, 0, c.levels, 0, c.layers};
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &barrier);
    // Fresh images read as zero, as on the other platforms, instead of whatever memory held.
    if (!depthFormat && !(c.samples > VK_SAMPLE_COUNT_1_BIT) && !(c.format >= VK_FORMAT_BC1_RGB_UNORM_BLOCK &&
                                                              c.format <= VK_FORMAT_BC7_SRGB_BLOCK))
    {
        // vkCmdClearColorImage takes neither depth nor block-compressed formats, and multisampled
        // images are left out too, so those kinds are not cleared here.
        VkClearColorValue zero{};
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, c.levels, 0, c.layers};
        fullBarrier(commandBuffer);
        vkCmdClearColorImage(commandBuffer, image->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    }
    // The submission holds the image until it completes, also when the caller drops it at once.
    if (!device->submit(commandBuffer, {image}))
        return nullptr;
    return image;
}

// ---- SPIR-V descriptor reflection ----

bool reflectDescriptors(const std::vector<uint32_t>& words, VkShaderStageFlags stage,
                        std::vector<DescriptorUse>& uses)
{
    // A SPIR-V module opens with five words: the magic number first, and fourth the bound that all
    // ids stay below. Every false return comes before the pass over the variables, so `uses` is
    // then unchanged.
    if (words.size() < 5 || words[0] != 0x07230203u)
        return false;
    const uint32_t bound = words[3];
    // The bound sizes the table below, so a damaged header cannot ask for a huge allocation.
    if (bound > 4'000'000)
        return false;
    enum Kind : uint8_t
    {
        none,
        sampler,
        image,
        sampledImage,
        array,
        structure,
        pointer
    };
    struct Id
    {
        Kind kind = none;
        uint32_t a = 0, b = 0; // image: dim, sampled; array: element; pointer: storage class, pointee
        // -1 means the id carries no such decoration.
        int32_t set = -1, binding = -1;
        bool block = false, bufferBlock = false;
    };
    std::vector<Id> ids(bound);
    std::vector<std::pair<uint32_t, uint32_t>> variables; // id, pointer type
    for (size_t at = 5; at < words.size();)
    {
        // The first word of an instruction holds its length in words above and its opcode below:
        // 0x0004003B is four words of opcode 59, a variable.
        const uint32_t count = words[at] >> 16;
        const uint32_t op = words[at] & 0xffffu;
        // A length of 0 would never move on, and one past the end would read outside the module.
        if (count == 0 || at + count > words.size())
            return false;
        const uint32_t* w = &words[at];
        auto idOk = [&](uint32_t id) { return id < bound; };
        switch (op)
        {
        case 71: // OpDecorate
            if (count >= 3 && idOk(w[1]))
            {
                // 34 is the descriptor set, 33 the binding, 2 Block and 3 BufferBlock. Decorations
                // come before the types in a module, so the type cases for structures and arrays
                // set single fields and leave these in place.
                if (w[2] == 34 && count >= 4)
                    ids[w[1]].set = int32_t(w[3]);
                else if (w[2] == 33 && count >= 4)
                    ids[w[1]].binding = int32_t(w[3]);
                else if (w[2] == 2)
                    ids[w[1]].block = true;
                else if (w[2] == 3)
                    ids[w[1]].bufferBlock = true;
            }
            break;
        case 26: // OpTypeSampler
            if (count >= 2 && idOk(w[1]))
                ids[w[1]].kind = sampler;
            break;
        case 25: // OpTypeImage
            if (count >= 9 && idOk(w[1]))
                ids[w[1]] = {image, w[3], w[7]};
            break;
        case 27: // OpTypeSampledImage
            if (count >= 3 && idOk(w[1]))
                ids[w[1]].kind = sampledImage;
            break;
        case 28: // OpTypeArray
        case 29: // OpTypeRuntimeArray
            if (count >= 3 && idOk(w[1]))
                ids[w[1]].kind = array, ids[w[1]].a = w[2];
            break;
        case 30: // OpTypeStruct
            if (count >= 2 && idOk(w[1]))
                ids[w[1]].kind = structure;
            break;
        case 32: // OpTypePointer
            if (count >= 4 && idOk(w[1]))
                ids[w[1]].kind = pointer, ids[w[1]].a = w[2], ids[w[1]].b = w[3];
            break;
        case 59: // OpVariable
            if (count >= 4 && idOk(w[2]))
                variables.emplace_back(w[2], w[1]);
            break;
        default: break;
        }
        at += count;
    }
    // A second pass, so that every type and decoration is known before any variable is resolved.
    for (const auto& [variable, pointerType] : variables)
    {
        const Id& v = ids[variable];
        // Only set 0 counts, the one pushDescriptors writes. Shader inputs and outputs have no
        // binding and drop out here as well.
        if (v.set != 0 || v.binding < 0 || pointerType >= bound || ids[pointerType].kind != pointer)
            continue;
        const uint32_t storage = ids[pointerType].a;
        uint32_t type = ids[pointerType].b;
        // An array of resources is judged by its element type. Four levels at most, so types that
        // refer to each other in a circle cannot loop; anything deeper matches no case below and
        // is skipped.
        for (int depth = 0; depth < 4 && type < bound && ids[type].kind == array; ++depth)
            type = ids[type].a;
        if (type >= bound)
            continue;
        const Id& t = ids[type];
        // Stands for "no descriptor". In the tests below, dimension 5 is a texel buffer, a sampled
        // value of 2 is storage access, and storage classes 12 and 2 are StorageBuffer and
        // Uniform. BufferBlock in Uniform is the older way to declare a storage buffer.
        VkDescriptorType descriptor = VK_DESCRIPTOR_TYPE_MAX_ENUM;
        if (t.kind == sampler)
            descriptor = VK_DESCRIPTOR_TYPE_SAMPLER;
        else if (t.kind == sampledImage)
            descriptor = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        else if (t.kind == image && t.a == 5)
            descriptor = t.b == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
        else if (t.kind == image)
            descriptor = t.b == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        else if (t.kind == structure && storage == 12)
            descriptor = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        else if (t.kind == structure && storage == 2)
            descriptor = t.bufferBlock ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        if (descriptor == VK_DESCRIPTOR_TYPE_MAX_ENUM)
            continue;
        // Called once per stage on the same list, this gives a resource shared by two stages one
        // entry with both stage bits. The same binding with another type stays a separate entry.
        bool merged = false;
        for (auto& use : uses)
            if (use.binding == uint32_t(v.binding) && use.type == descriptor)
            {
                use.stages |= stage;
                merged = true;
            }
        if (!merged)
            uses.push_back({uint32_t(v.binding), descriptor, stage});
    }
    return true;
}

PipelineNative::~PipelineNative()
{
    if (!device)
        return;
    vkDestroyPipeline(device->device, pipeline, nullptr);
    vkDestroyPipelineLayout(device->device, layout, nullptr);
    vkDestroyDescriptorSetLayout(device->device, setLayout, nullptr);
}

// With an alignment of 64, offset 128 passes and offset 100 is logged and refused. The minimum of
// 1 keeps the remainder from dividing by zero.
bool storageOffsetAllowed(const Device::Native& device, int64_t offset)
{
    const VkDeviceSize alignment = std::max<VkDeviceSize>(1, device.properties.limits.minStorageBufferOffsetAlignment);
    if (VkDeviceSize(offset) % alignment == 0)
        return true;
    gpuLog("kesp: a buffer slice at offset " + std::to_string(offset) + " cannot be bound: " + platformName +
           " binds storage buffers only at multiples of " + std::to_string(alignment) + " bytes");
    return false;
}

// False means a binding this pipeline uses was refused, and nothing has been recorded by then. A
// resource that is merely absent is left unwritten and still gives true.
bool pushDescriptors(VkCommandBuffer commandBuffer, VkPipelineBindPoint point, const PipelineNative& pipeline,
                     const BindingTable& table)
{
    const size_t count = pipeline.descriptors.size();
    for (const DescriptorUse& use : pipeline.descriptors)
        if (use.binding < table.entries.size() && table.entries[use.binding].refused)
            return false;
    if (count == 0 || !pipeline.device->pushDescriptorSet)
        return true;
    // One write per table entry at most, kept on the stack: this runs for every draw and dispatch.
    constexpr size_t most = std::tuple_size_v<decltype(table.entries)>;
    // Left uninitialised on purpose, as only the first `written` elements are read. The writes
    // point into the two arrays below, which do not move as a growing vector would.
    std::array<VkWriteDescriptorSet, most> writes;
    std::array<VkDescriptorBufferInfo, most> buffers;
    std::array<VkDescriptorImageInfo, most> images;
    uint32_t written = 0;
    for (size_t i = 0; i < count && written < most; ++i)
    {
        const DescriptorUse& use = pipeline.descriptors[i];
        if (use.binding >= table.entries.size())
            continue;
        const BindingTable::Entry& e = table.entries[use.binding];
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstBinding = use.binding;
        write.descriptorCount = 1;
        write.descriptorType = use.type;
        switch (use.type)
        {
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
            // Inside the switch `continue` goes on to the next descriptor, so `written` does not
            // advance and the slot is used again.
            if (!e.buffer)
                continue;
            buffers[written] = {e.buffer, e.offset, e.range};
            write.pBufferInfo = &buffers[written];
            break;
        case VK_DESCRIPTOR_TYPE_SAMPLER:
            if (!e.sampler)
                continue;
            // The general layout, here and below, is the one makeImage puts images in; the two
            // have to match.
            images[written] = {e.sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
            write.pImageInfo = &images[written];
            break;
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
            if (!e.view || !e.sampler)
                continue;
            images[written] = {e.sampler, e.view, VK_IMAGE_LAYOUT_GENERAL};
            write.pImageInfo = &images[written];
            break;
        case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
            if (!e.view)
                continue;
            images[written] = {VK_NULL_HANDLE, e.view, VK_IMAGE_LAYOUT_GENERAL};
            write.pImageInfo = &images[written];
            break;
        default: continue;
        }
        writes[written++] = write;
    }
    // Vulkan does not allow a push of zero writes.
    if (written > 0)
        pipeline.device->pushDescriptorSet(commandBuffer, point, pipeline.layout, 0, written, writes.data());
    return true;
}
} // namespace kesp::GPU
