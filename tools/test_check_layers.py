"""The layering checker finds each kind of forbidden include and passes the allowed ones."""
import os
import tempfile
import unittest

import check_layers


class CheckLayersTest(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp()
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    def test_cases(self):
        cases = [
            # (file, its text, number of violations)
            ("render/a.cpp", '#include "http/server.h"\n', 1),
            ("render/a.cpp", '#include "db/db.h"\n', 1),
            ("render/a.cpp", '#include "pages/page_render.h"\n', 1),
            ("render/a.cpp", '#include "base/text.h"\n#include "render/b.h"\n', 0),
            ("base/a.h", '#include "http/request.h"\n', 1),
            ("http/a.cpp", '#include "base/log.h"\n', 0),
            ("http/a.cpp", '#include "search/query.h"\n', 1),
            ("db/a.h", '#include "search/statements.h"\n', 1),
            ("search/words.cpp", '#include "db/db.h"\n', 1),
            ("search/statements.h", '#include "db/statement.h"\n', 0),
            ("search/fanout.cpp", '#include "db/db.h"\n', 0),
            ("search/results.h", '#include "pages/search.h"\n', 1),
            ("pages/search.cpp", '#include "search/fanout.h"\n#include "http/response.h"\n', 0),
            ("routes.cpp", '#include "pages/search.h"\n', 0),
            ("main.cpp", '#include "http/server.h"\n#include "pages/search.h"\n', 0),
            ("search/a.cpp", '#include "missing_beside.inc"\n', 1),
            ("search/a.cpp", '  #  include "http/router.h"\n', 1),
        ]
        for rel, text, want in cases:
            with self.subTest(file=rel, text=text):
                root = self.tree({rel: text})
                self.assertEqual(len(check_layers.violations(root)), want, check_layers.violations(root))

    def test_real_tree_passes(self):
        core = os.path.join(os.path.dirname(__file__), "..", "core")
        self.assertEqual(check_layers.violations(core), [])


if __name__ == "__main__":
    unittest.main()
