// The hub's entry point. Until the application exists it only reports its version.
#include <cstdio>

int main()
{
    std::puts("2.2.0-9d41a7c");
    return 0;
}
