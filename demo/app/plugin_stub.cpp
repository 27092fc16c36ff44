// The shared object every demo plug-in bundle carries: no host loads it for sound, it only has to be a real
// library of this platform in the right place.
extern "C" __attribute__((visibility("default"))) const char* ostrelDemoPluginName()
{
    return "Ostrel demo plug-in";
}
