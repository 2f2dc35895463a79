# Runs one server of OpenStack Swift (proxy, account, container or object) in the foreground with
# the swift.conf given, instead of the machine's /etc/swift/swift.conf, which Swift otherwise
# always reads: a test's object store keeps every file in its own folder.
#   swift_server.py SWIFT_CONF SERVER_CONF SECTION
import sys

import swift.common.utils as utils

utils.SWIFT_CONF_FILE = sys.argv[1]

from swift.common import constraints, storage_policy  # noqa: E402  (after the path is set)

constraints.reload_constraints()
storage_policy.reload_storage_policies()

from swift.common.wsgi import run_wsgi  # noqa: E402

sys.exit(run_wsgi(sys.argv[2], sys.argv[3], verbose=True))
