"""The kernel's ESP, proven where a kernel has it: a QEMU guest running Debian's own kernel on this
machine's files (guest_vm), in which guest_kernel_esp.py runs brenvik's main job on both backends."""

import os
import re

from guest_vm import run_pytest_in_guest
from resolved import unpacked_package

HERE = os.path.dirname(os.path.abspath(__file__))
PASSED_ON = ("BRENVIK_BIN", "BRENVIK_SOURCE_DIR", "BRENVIK_BASE_DOMAIN", "BRENVIK_SERVER_BASE")


def test_main_job_on_both_esp_backends_in_a_debian_guest():
    env = {k: os.environ[k] for k in PASSED_ON if os.environ.get(k)}
    unpacked_package()  # the guest has no network: its systemd-resolved is unpacked here
    result = run_pytest_in_guest(os.path.join(HERE, "guest_kernel_esp.py"), env=env, timeout=1700,
                                 extra_args=["-s"])
    print(result.output)
    print("guest ran %.0f s" % result.seconds)
    assert result.status == 0, result.output[-20000:] + "\nconsole:\n" + result.console[-4000:]
    summary = result.output.strip().splitlines()[-1]
    assert re.search(r"\b\d+ passed\b", summary) and "skipped" not in summary, summary
