// The hub as built, except that it carries no component manifest: what a broken build would start as.
#include "hub/entry.h"
#include "kesp/resources/resources.h"

int main(int argc, char** argv)
{
    static const unsigned char nothing[1] = {0};
    res_embed::registerEntries({{nothing, 0, "manifest.json", "OstrelManifest"}});
    return ostrel::hub::runHubProcess(argc, argv);
}
