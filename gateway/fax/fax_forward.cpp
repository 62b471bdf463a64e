// A forwarded consignment for a fax addressee becomes a queued fax
// consignment of the receiving office: its page files and a re-stamped cover
// in that office's output folder, where the output queue finds it and the
// fax transport sends it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/main/gateway_services.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/notices/local_notice.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "platform/dos_path.h"
#include "store/util/text.h"

namespace {

// Files of a consignment that are not carried to the fax queue: its cover
// (made anew) and the bookkeeping files of the folder it came from.
bool Skipped(const std::string& ext) {
    return ext == "zas" || ext == "vyb" || ext == "pot" || ext == "~zs" || ext == "lck" || ext == "~za";
}

}  // namespace

// The files of the consignment at coverPath are read with key set 0 as the
// delivery has set it up for that folder, in the consignment's cipher mode,
// and written with the receiving office's key (file number 0) in the same
// mode, under the new number; the cover comes last (RestampCover), so that
// the queue never sees a fax consignment without its pages.  1 made, 0 not
// (nothing of it is left in the output folder).
int CreateFaxFromConsignment(PostOfficeConfig*, PostOfficeConfig* configB, const char* coverPath,
                             const char* numberText, uint8_t* coverBytes, const uint8_t* keyBase) {
    if (!configB || !coverPath || !numberText || !coverBytes || !IsHexText(numberText) || !numberText[0]) return 0;
    CoverRecord cover;
    std::memcpy(&cover, coverBytes, sizeof cover);
    // Only an addressee with a number to dial can be faxed.
    if (cover.Adresat.Kind != 'F' || LpLength(cover.Adresat.TelefonniCislo, 20) == 0) return 0;
    if (!plat::IsSafeName(numberText)) return 0;

    CipherStateScope keep;
    char folder[260], name[260];
    SplitPath(coverPath, folder, name);
    std::string base = name;
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.erase(dot);
    const std::string target = FolderWithBackslash(configB->AdresarSGate) + "vystupni\\" + numberText;
    auto fail = [&](const char* why, const std::string& what) {
        LogAlways("Fax %s : %s\n", why, what.c_str());
        DeleteByMask((target + ".*").c_str());
        return 0;
    };

    std::vector<std::string> files;
    FindRecord f{};
    for (int r = FindFirst((std::string(folder) + base + ".*").c_str(), &f); r == 0; r = FindNext(&f))
        files.push_back(f.name);
    FindClose(&f);

    CipherReadMode = cover.CipherMode;
    CipherWriteMode = cover.CipherMode;
    SetCipherKeySet1(PostOfficeKeyField(configB), 0);
    int pages = 0;
    for (const std::string& file : files) {
        char ext[kDosPathSize];
        LowerAscii(FileExtension(ext, file.c_str()));
        if (Skipped(ext)) continue;
        const std::string source = std::string(folder) + file;
        const std::string copy = target + "." + ext;
        if (CopyToMailbox(source.c_str(), copy.c_str(), nullptr, nullptr, 1) != 0) return fail("file not copied", source);
        if (!IsPackagePartName(file.c_str(), 0)) ++pages;
    }
    if (pages == 0) return fail("no page file", coverPath);
    if (!RestampCover((target + ".zas").c_str(), coverBytes, numberText, 1, PostOfficeKeyField(configB)))
        return fail("cover not written", target + ".zas");
    (void)keyBase;
    return 1;
}
