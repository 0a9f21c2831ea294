#include "local_files/picked_file_work.h"

#include <utility>

#include "base/runtime.h"

namespace local_files {
namespace {

base::runtime::Pool& picked_file_pool() {
    static auto* pool = new base::runtime::Pool(
        {.name = "kesh-picked", .max_workers = PickedFileWork::workers}); // until the process ends
    return *pool;
}

PickedFileWork::Run default_run() {
    return [](std::function<void()> job) { picked_file_pool().submit(std::move(job)); };
}

} // namespace

PickedFileWork::PickedFileWork(Run run)
    : m_run(run ? std::move(run) : default_run()), m_opening(opening_turns, m_run),
      m_reading(reading_turns, m_run) {}

} // namespace local_files
