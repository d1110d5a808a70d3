#include "launcher/launcher.h"

#include "buildcfg/buildcfg.h"
#include "child/launch.h"
#include "payload/attached_data.h"
#include "payload/record.h"
#include "payload/stamp.h"
#include "payload/unpack.h"
#include "dirspec/spec.h"

#include <cstdio>

std::uint32_t run_launcher() {
    // 1. Only argument 0 of the runtime's vector is ever read, by launch_child.
    launcher_wargv = platform::c_runtime_wargv();
    // A message that no stream would take shows in a window titled with the product.
    if (build_config.options & SETTING_ERROR_WINDOW) report_in_window(build_config.product);

    // 2. Keep the current directory out of the DLL search order.
    platform::SetDllDirectoryW(u"");

    // 3. Per-run values of an earlier launcher must not leak into this run.
    set_env("ZORBEL_ONEFILE_START", nullptr);
    set_env("ZORBEL_ONEFILE_TIME_US", nullptr);
    set_env("ZORBEL_ONEFILE_RANDOM", nullptr);

    // 4. {PID} and the child see this launcher's own id.
    char pid_text[128];
    platform::snprintf(pid_text, sizeof pid_text, "%ld",
                  static_cast<long>(platform::GetCurrentProcessId()));
    char16 pid_wide[128];
    widen(pid_wide, sizeof pid_wide / sizeof pid_wide[0], pid_text);
    set_env("ZORBEL_ONEFILE_PARENT", pid_wide);

    // 5-7. The target directory; the full-path step runs even after a failed
    // expansion, on whatever text it left.
    bool expanded = expand_spec(target_directory, build_config.spec, PATH_CHARS);
    make_full_path();
    if (!expanded) spec_expand_failed(build_config.spec);

    // 8. From here on a console event may arrive at any moment.
    if (!platform::SetConsoleCtrlHandler(on_console_event, true))
        fatal_error("Error, failed to register signal handler.");

    // A launcher of the user's own that keeps a record of its unpack: the
    // directory's lock before the first look at a file, and whether this
    // unpack is the one recorded (payload/record.h).
    const bool recording = record_kept() && record_begin();

    // 9-11.  A start stamp that vouches for every file leaves nothing to
    // unpack, unless the record is another unpack's.
    if (!build_config.stamp_identity || recording || !stamp_vouches()) {
        open_attached_data();
        unpack_files();
        close_attached_data();
        if (build_config.stamp_identity) stamp_write();
        if (recording) record_after_unpack();
    }

    // 12-13.  Earlier versions and the new record once the child runs.
    if (recording) child_started = record_after_start;
    return launch_child();
}
