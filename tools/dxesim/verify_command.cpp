/*
 * Judges PE images against Secure Boot databases from files and prints either the full verdict for
 * an image or, with a dbx update, how the update changes it. ConfigureVerify binds the options and
 * runs Verify after parsing. Verify loads the databases, builds a second set with the update
 * appended, gathers the targets into one list and then judges them in turn. Bad input is reported
 * by throwing CommandError with status 1, whereas a refused image is an ordinary result and leaves
 * the status at 0.
 */
#include "tools/dxesim/verify_command.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "sim/runtime/efivarfs.h"
#include "sim/secure_boot/image_verdict.h"
#include "tools/dxesim/capsule_command.h"
#include "tools/dxesim/dbx_update.h"

namespace dxesim {
namespace {

namespace fs = std::filesystem;

struct VerifyArgs {
  std::vector<std::string> targets;
  std::string db, dbx, dbt, dbxUpdate;
  unsigned secureBoot = 1;
  std::optional<unsigned> auditMode;
};

// An option that was not given yields no value, which is kept distinct from a file that fails to
// load: that one throws, naming the option, so no verdict is printed from an incomplete set.
std::optional<std::vector<uint8_t>> Database(const std::string &path, const char *name) {
  if (path.empty()) return std::nullopt;
  std::string error;
  std::optional<std::vector<uint8_t>> bytes = sim::LoadSignatureDatabase(path, &error);
  if (!bytes) throw CommandError(std::string("--") + name + ": " + error, 1);
  return bytes;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw CommandError("no such file: " + path, 1);
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool IsEfiFile(const fs::path &path) {
  std::string ext = path.extension().string();
  // The character is taken as unsigned because tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".efi";
}

// ESP paths as the firmware would name the file: "\EFI\BOOT\BOOTX64.EFI".
std::u16string UefiName(const fs::path &root, const fs::path &file) {
  // For root "esp" and file "esp/EFI/BOOT/BOOTX64.EFI" this gives "EFI/BOOT/BOOTX64.EFI"; the
  // slashes are then turned and a leading one is added. A path that is not valid UTF-8 falls back
  // to a fixed name.
  std::string relative = fs::relative(file, root).generic_string();
  std::replace(relative.begin(), relative.end(), '/', '\\');
  return sim::Utf8ToUtf16("\\" + relative).value_or(u"\\image.efi");
}

int Verify(const VerifyArgs &a) {
  sim::SecureBootDatabases databases{Database(a.db, "db"), Database(a.dbx, "dbx"), Database(a.dbt, "dbt")};
  sim::ImageVerdictOptions options;
  options.secureBoot = static_cast<uint8_t>(a.secureBoot);
  if (a.auditMode) options.auditMode = static_cast<uint8_t>(*a.auditMode);

  std::optional<sim::SecureBootDatabases> updated;
  if (!a.dbxUpdate.empty()) {
    std::optional<std::vector<uint8_t>> lists = DbxUpdateLists(ReadFile(a.dbxUpdate));
    if (!lists)
      throw CommandError(
          "--dbx-update: " + a.dbxUpdate + " is neither signature lists nor an authenticated update of them", 1);
    // Works on a copy, since the loop below needs both the old and the new set. Without a dbx to
    // start from, the update's lists become the whole dbx.
    updated = databases;
    std::vector<uint8_t> dbx = databases.dbx.value_or(std::vector<uint8_t>{});
    dbx.insert(dbx.end(), lists->begin(), lists->end());  // a dbx update is an append write
    updated->dbx = dbx;
  }

  // Every target: a PE file, or a directory (an ESP) whose .efi files are judged.
  std::vector<std::pair<fs::path, fs::path>> files;  // (root, file)
  for (const std::string &target : a.targets) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
      std::vector<fs::path> found;
      for (auto it = fs::recursive_directory_iterator(target, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && IsEfiFile(it->path())) found.push_back(it->path());
      }
      // Directory iteration has no specified order, so sorting keeps the output the same from run
      // to run.
      std::sort(found.begin(), found.end());
      for (const fs::path &f : found) files.emplace_back(target, f);
    } else if (fs::is_regular_file(target, ec)) {
      files.emplace_back(fs::path(), target);
    } else {
      throw CommandError("no such file or directory: " + target, 1);
    }
  }

  int refusedByUpdate = 0;
  for (const auto &[root, file] : files) {
    std::vector<uint8_t> image = ReadFile(file.string());
    if (!root.empty()) options.fileName = UefiName(root, file);
    sim::ImageVerdict now = sim::JudgeImage(image, databases, options);
    // A failure means there is no verdict to print, so it ends the command, and later files are
    // not judged.
    if (!now.failure.empty()) throw CommandError(file.string() + ": " + now.failure, 1);
    if (!updated) {
      std::cout << file.string() << ":\n" << sim::FormatVerdict(now);
      continue;
    }
    sim::ImageVerdict after = sim::JudgeImage(image, *updated, options);
    const char *change = now.allowed && !after.allowed    ? "REFUSED by the new dbx"
                         : !now.allowed && !after.allowed ? "refused already"
                         : !now.allowed                   ? "allowed by the new dbx"
                                                          : "still allowed";
    // Counts just the change from allowed to refused; an image the old databases already refused
    // does not add to the total.
    refusedByUpdate += now.allowed && !after.allowed;
    std::cout << file.string() << ": " << change << "\n";
  }
  if (updated) std::cout << refusedByUpdate << " of " << files.size() << " boot file(s) refused by the new dbx\n";
  return 0;
}

}  // namespace

void ConfigureVerify(CLI::App &app) {
  // The options hold references to these fields, and parsing happens after this function has
  // returned. The callback's copy of the shared pointer keeps the fields alive until then.
  auto args = std::make_shared<VerifyArgs>();
  app.add_option("TARGET", args->targets, "PE image files, or ESP directories whose .efi files are judged")->required();
  app.add_option("--db", args->db, "db: an efivarfs file (db-d719b2cb-...) or bare signature lists")->type_name("FILE");
  app.add_option("--dbx", args->dbx, "dbx, in the same forms")->type_name("FILE");
  app.add_option("--dbt", args->dbt, "dbt, in the same forms")->type_name("FILE");
  app.add_option("--dbx-update", args->dbxUpdate,
                 "a dbx update (authenticated variable update as published, or signature lists): list what it "
                 "would newly refuse")
      ->type_name("FILE");
  // The range check also means that the narrowing to uint8_t in Verify loses nothing.
  app.add_option("--secure-boot", args->secureBoot, "the SecureBoot variable (default 1)")->check(CLI::Range(0, 1));
  app.add_option("--audit-mode", args->auditMode, "the AuditMode variable (default: none)")->check(CLI::Range(0, 1));
  app.callback([args] {
    int status = Verify(*args);
    if (status) throw CommandError("verification failed", status);
  });
}

}  // namespace dxesim
