// Children in job objects (Windows): every launcher that starts a process tree
// the agent must be able to end as a whole, scripts and plugins alike.
#pragma once

#include <boost/process/v2/windows/default_launcher.hpp>

#include <windows.h>

namespace ostrevo {

// Puts a child created suspended into a job object of its own and resumes it.
// With killOnClose, closing the job's last handle ends whatever still runs in
// it. Returns the job, or nullptr when none could be made.
inline HANDLE adoptIntoJob(HANDLE process, HANDLE thread, bool killOnClose) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job && killOnClose) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            CloseHandle(job);
            job = nullptr;
        }
    }
    if (job && !AssignProcessToJobObject(job, process)) {
        CloseHandle(job);
        job = nullptr;
    }
    // Resumed whatever happened above: a child left suspended would never end.
    ResumeThread(thread);
    return job;
}

// A launcher initializer that starts the child suspended (with flags besides)
// and hands its process information to adopt before it runs a single
// instruction, so that nothing it starts escapes the job adopt puts it in.
template <typename Adopt>
struct suspendedChild {
    DWORD flags;
    Adopt adopt;
    template <typename Launcher>
    boost::system::error_code on_setup(Launcher& launcher,
                                       const boost::process::v2::filesystem::path&, std::wstring&) {
        launcher.creation_flags |= CREATE_SUSPENDED | flags;
        return {};
    }
    // Returns nothing: Boost 1.81 passes an error code from here on without
    // returning it, so the launch would fail with whatever the stack held.
    template <typename Launcher>
    void on_success(Launcher& launcher, const boost::process::v2::filesystem::path&,
                    std::wstring&) {
        adopt(launcher.process_information);
    }
};

template <typename Adopt>
suspendedChild(DWORD, Adopt) -> suspendedChild<Adopt>;

}  // namespace ostrevo
