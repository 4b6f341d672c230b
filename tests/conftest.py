import pytest

import quorbel.algo as package


@pytest.fixture(autouse=True)
def reset_context():
    # through the package, so that the returning functions' record of the
    # caller's context is reset too
    package.set_ctx(start=0, end=0, groups=0, flags=0)
    yield
    package.set_ctx(start=0, end=0, groups=0, flags=0)
