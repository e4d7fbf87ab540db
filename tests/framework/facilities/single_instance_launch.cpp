// A later launch for the single-instance tests: builds an application whose only facility is the single-instance
// rule for the identifier in argv[1]. It ends with status 0 when it handed its arguments to a first instance, and
// with kRanOn when it went on running (as the first instance, or without the rule).
#include "quarn/facilities/single_instance.h"

namespace {
constexpr int kRanOn = 3;
constexpr int kBuildFailed = 4;
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    quarn::Context context;
    context.config.identifier = argv[1];
    quarn::Builder builder;
    builder.plugin(quarn::single_instance::plugin([](const quarn::AppHandle&, std::vector<std::string>, std::string) {}));
    auto app = builder.build(std::move(context));
    return app ? kRanOn : kBuildFailed;
}
