"""Runs a snippet in a child interpreter whose address space is capped just above what
it uses, so that the next large allocation fails the way it does when memory runs out."""
import os
import textwrap

from children import child_env, run_python

PREAMBLE = textwrap.dedent("""
    import resource

    def _vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    class low_memory:
        '''Within the block, at most `headroom` more bytes of address space.'''

        def __init__(self, headroom=32 << 20):
            self.headroom = headroom

        def __enter__(self):
            self.saved = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS,
                               (_vm_size() + self.headroom, self.saved[1]))

        def __exit__(self, *exc):
            resource.setrlimit(resource.RLIMIT_AS, self.saved)
""")


def run_low_memory(body, timeout=60):
    """Runs PREAMBLE + body in a child; returns its CompletedProcess, whatever its
    exit status."""
    # Under the sanitizers a failed allocation must come back as null, as from malloc.
    env = child_env(**{var: os.environ.get(var, "") + ":allocator_may_return_null=1"
                       for var in ("ASAN_OPTIONS", "TSAN_OPTIONS")})
    return run_python(PREAMBLE + textwrap.dedent(body), timeout=timeout, check=False, env=env)
