/*
 * Renders dialogs and the backup list into Html buffers and searches the resulting text. The
 * expected strings include attribute order and spacing, so even a harmless reordering of
 * attributes in the renderer makes these tests fail.
 */
#include "components/admin_tools.h"

#include <gtest/gtest.h>

namespace ferrix::components {
namespace {

TEST(AdminToolsTest, DialogsAndTheirConfirmButtons) {
  Html with_form;
  // Title and message carry markup characters to show that they come out as entities.
  Dialog(with_form, "d1", "T<", "M&", "btn-danger", "Go", "purge-form", "");
  EXPECT_TRUE(with_form.str().starts_with("<div id=\"d1\" class=\"hidden "));
  EXPECT_NE(with_form.str().find(">T&lt;</h3>"), std::string::npos);
  EXPECT_NE(with_form.str().find(">M&amp;</p>"), std::string::npos);
  EXPECT_NE(with_form.str().find("data-hide-dialog=\"d1\">Cancel</button>"), std::string::npos);
  EXPECT_NE(with_form.str().find("class=\"btn-danger\" data-submit-form=\"purge-form\" "
                                 "data-hide-dialog=\"d1\">Go</button>"),
            std::string::npos);

  Html without_form;
  // With an empty form id the button must carry the target and no data-submit-form.
  Dialog(without_form, "d2", "T", "M", "btn-primary", "OK", "", "#target");
  EXPECT_NE(without_form.str().find("class=\"btn-primary\" hx-target=\"#target\" "
                                    "data-hide-dialog=\"d2\">OK</button>"),
            std::string::npos);
  EXPECT_EQ(without_form.str().find("data-submit-form"), std::string::npos);

  Html restore, remove, other;
  // The space in the name must arrive as %20 in the request path.
  BackupActionDialog(restore, "r", "R", "m", "Restore", "restore", "ferrix_backup_a b.db");
  EXPECT_NE(restore.str().find("class=\"btn-warning\" hx-post=\"/admin/restore-database/"
                               "ferrix_backup_a%20b.db\" hx-swap=\"none\" "
                               "data-hide-dialog=\"r\">Restore</button>"),
            std::string::npos);
  BackupActionDialog(remove, "x", "D", "m", "Delete", "delete", "ferrix_backup_1.db");
  EXPECT_NE(remove.str().find("class=\"btn-danger\" hx-delete=\"/admin/delete-backup/"
                              "ferrix_backup_1.db\" hx-target=\"closest tr\" hx-swap=\"delete\" "
                              "data-hide-dialog=\"x\">Delete</button>"),
            std::string::npos);
  // "archive" is no known action, so there must be no htmx attribute at all and Cancel must be the
  // last button.
  BackupActionDialog(other, "o", "O", "m", "Go", "archive", "ferrix_backup_1.db");
  EXPECT_EQ(other.str().find("hx-"), std::string::npos);
  EXPECT_NE(other.str().find(">Cancel</button></div>"), std::string::npos);
}

TEST(AdminToolsTest, ScriptArgumentsCannotLeaveTheirString) {
  AdminToolsData d;
  // The name holds both quote kinds, a bracket and slashes. It is written to text, ids, messages
  // and URLs, and neither quote may come through unchanged in any of them.
  d.BackupFiles.push_back(
      {.Name = "ferrix_backup_');alert(1);//\".db", .Size = "1 B", .ModTime = {}});
  Html h;
  BackupsList(h, d);
  EXPECT_EQ(h.str().find("');alert(1)"), std::string::npos);
  EXPECT_EQ(h.str().find("\".db"), std::string::npos);
}

}  // namespace
}  // namespace ferrix::components
