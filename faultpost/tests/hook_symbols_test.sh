#!/usr/bin/env bash
# The crash hook runs in a process whose heap and locks may be broken: it may call only
# async-signal-safe functions (plus the few its start-up alone uses), and export InitMishap only.
lib=$1
fail() { echo "FAIL: $*"; exit 1; }
signal_safe="_Fork _exit access close close_range dup2 execve fcntl getpid memcpy mmap mprotect pause
  pipe2 poll prctl readlink setsid sigaction sigaddset sigaltstack sigemptyset signal sigprocmask
  strncpy strrchr syscall __errno_location"
startup_only="sysconf"
linker="_ITM_deregisterTMCloneTable _ITM_registerTMCloneTable __cxa_finalize __gmon_start__ environ __environ"
allowed=" $(echo $signal_safe $startup_only $linker) "
while read -r symbol; do
  name=${symbol%%@*}
  [[ $allowed == *" $name "* ]] || fail "the hook calls $name"
done < <(nm -u "$lib" | awk '{print $2}')
exports=$(nm -D --defined-only "$lib" | awk '{print $3}')
[ "$exports" = InitMishap ] || fail "exports: $exports"
echo ok
