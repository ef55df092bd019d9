// Micro benchmarks of the plugin's hot functions, each beside a reference
// doing the same work in the same binary.
#include "bench.h"

int main(int argc, char **argv)
{
    bench::register_digest();
    bench::register_json();
    bench::register_tables();
    bench::register_request();
    bench::register_ws();
    bench::register_reader();
    bench::register_db();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
