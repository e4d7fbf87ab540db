/*
 * Keeps the update engine's module file, then hands control to run.
 */
#include "lib.h"
#include "updates/engine/module/module.h"

int main() {
    harlume::updates::engine::module::keep_module_file();
    harlume::run();
}
