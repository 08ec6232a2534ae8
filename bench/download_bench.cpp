// Runs one download of the background downloader from start to its end
// (transfer, size and MD5 verification, and SHA-256 when --sha256 gives one,
// as for a file that a release record binds) and exits, so that bench/run
// can time it against curl followed by md5sum, or against md5sum alone. It prints the final status
// and the process's resident-set peak: before anything was downloaded ("fresh"), after an optional
// small warm-up download with the same downloader ("idle": connection, worker and buffers made
// once) and after the download ("peak"). Exit status 0 only when the download finished verified.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>

#include "PeakMemory.h"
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

// Arguments at first: URL, FILE, MD5, SIZE; false when SIZE is no number.
bool ReadData(char** arguments, BackgroundDownloader::Data& data)
{
    data.url = arguments[0];
    data.path = arguments[1];
    data.checksum = arguments[2];
    boost::system::error_code ignored;
    boost::filesystem::remove(data.path, ignored);
    return boost::conversion::try_lexical_convert(arguments[3], data.expectedSize);
}

DownloadStatus Download(BackgroundDownloader& downloader, const BackgroundDownloader::Data& data)
{
    downloader.StartDownload(data, true);
    return WaitForEnd(downloader);
}
}  // namespace

int main(int argc, char** argv)
{
    BackgroundDownloader::Data data, warmUp;
    std::string sha256;
    if (argc >= 3 && std::string(argv[1]) == "--sha256")
    {
        sha256 = argv[2];
        argv += 2;
        argc -= 2;
    }
    const bool withWarmUp = argc == 9;
    if ((argc != 5 && !withWarmUp) || !ReadData(argv + 1, data) ||
        (withWarmUp && !ReadData(argv + 5, warmUp)))
    {
        std::cerr << "Usage: download_bench [--sha256 SHA256] URL FILE MD5 SIZE\n"
                     "                      [WARM_URL WARM_FILE WARM_MD5 WARM_SIZE]\n"
                     "Downloads URL into FILE (replacing it) and verifies SIZE and MD5 (and\n"
                     "SHA256 when given), after the warm-up download when one is given.\n";
        return 2;
    }
    data.sha256 = sha256;
    const int64_t freshKiB = Korvane::Bench::PeakResidentKiB();
    BackgroundDownloader downloader;
    if (withWarmUp && Download(downloader, warmUp) != DownloadStatus::Finished)
    {
        std::cerr << "download_bench: the warm-up download failed\n";
        return 1;
    }
    const int64_t idleKiB = Korvane::Bench::PeakResidentKiB();
    const DownloadStatus status = Download(downloader, data);
    const int64_t peakKiB = Korvane::Bench::PeakResidentKiB();

    std::cout << "status " << static_cast<int>(status) << "\nfresh_kib " << freshKiB
              << "\nidle_kib " << idleKiB << "\npeak_kib " << peakKiB << '\n';
    return status == DownloadStatus::Finished ? 0 : 1;
}
