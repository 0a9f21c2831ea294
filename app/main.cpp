#include "base/log.h"
#include "program/run_adapter.h"

int main(int argc, char** argv) {
    base::log::init_from_environment();
    return program::run(argc, argv);
}
