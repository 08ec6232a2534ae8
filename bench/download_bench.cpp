// Runs one download of the background downloader from start to its end
// (transfer, size and MD5 verification) and exits, so that bench/run can time
// it against curl followed by md5sum. It prints the final status and the
// process's resident-set peak before the download ("idle") and after it.
// Exit status 0 only when the download finished verified.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>

#include "bench/PeakMemory.h"
#include "network/BackgroundDownloader.h"

namespace
{
using Korvane::UpdateManager::BackgroundDownloader;
using Korvane::UpdateManager::DownloadStatus;

bool Ended(DownloadStatus status)
{
    return status != DownloadStatus::Idle && status != DownloadStatus::Running;
}

// The updater polls every 50 ms; a finer poll keeps the measured end close to
// the worker's.
DownloadStatus WaitForEnd(const BackgroundDownloader& downloader)
{
    while (!Ended(downloader.Status()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return downloader.Status();
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::cerr << "Usage: download_bench URL FILE MD5 SIZE\n"
                     "Downloads URL into FILE (replacing it) and verifies SIZE and MD5.\n";
        return 2;
    }
    BackgroundDownloader::Data data;
    data.url = argv[1];
    data.path = argv[2];
    data.checksum = argv[3];
    if (!boost::conversion::try_lexical_convert(argv[4], data.expectedSize))
    {
        std::cerr << "download_bench: SIZE must be a number\n";
        return 2;
    }
    boost::system::error_code ignored;
    boost::filesystem::remove(data.path, ignored);

    const int64_t idleKiB = Korvane::Bench::PeakResidentKiB();
    BackgroundDownloader downloader;
    downloader.StartDownload(data, true);
    const DownloadStatus status = WaitForEnd(downloader);
    const int64_t peakKiB = Korvane::Bench::PeakResidentKiB();

    std::cout << "status " << static_cast<int>(status) << "\nidle_kib " << idleKiB << "\npeak_kib "
              << peakKiB << '\n';
    return status == DownloadStatus::Finished ? 0 : 1;
}
