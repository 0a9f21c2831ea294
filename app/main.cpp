#include "base/log.h"
#include "lib/run.h"

int main(int argc, char** argv) {
    base::log::init_from_environment();
    return kesh::run(argc, argv);
}
