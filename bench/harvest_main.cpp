// The main of the harvest's benchmarks: libxml2 set up as the daemon sets it
// up, and every page read to its end, as no book is known.
#include <benchmark/benchmark.h>

#include "config.h"
#include "xml.h"

int main(int argc, char **argv)
{
    initLibxml();
    config.stopafteroldbooks = 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
