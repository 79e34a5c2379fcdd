// Objects: stored files and links, their versions, and the browser's object requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/json_request.h"
#include "util/database.h"
#include "util/files.h"
#include "util/json.h"
#include "util/result.h"

namespace vandrel::object {

// One event of an object's history, as the browser sees it.
struct objectEventType {
  uint64_t version = 0;
  std::string event;
  int64_t date = 0;
  VANDREL_JSON_FIELDS(objectEventType, version, event, date)
};

// One object as the browser sees it; the lists are never null.
struct objectType {
  uint64_t id = 0;
  std::string type;
  std::string name;
  std::string extension;
  std::vector<uint64_t> tagIds;
  int64_t size = 0;
  std::string url;
  int64_t creationDate = 0;
  int64_t changeDate = 0;
  bool created = false;
  bool trashed = false;
  std::vector<objectEventType> events;
  VANDREL_JSON_FIELDS(objectType, id, type, name, extension, tagIds, size, url, creationDate,
                      changeDate, created, trashed, events)
};

// The words of a content search around the best match, and where each matched word is in it
// (start and length in UTF-16 code units, as the browser indexes text).
struct Snippet {
  std::string text;
  std::vector<std::vector<int64_t>> matches;
  VANDREL_JSON_FIELDS(Snippet, text, matches)
};

// A tag among retrieved objects and the number of those objects that carry it.
struct tagAvailableType {
  uint64_t id = 0;
  uint64_t count = 0;
  VANDREL_JSON_FIELDS(tagAvailableType, id, count)
};

// One file object's stored content, versions and thumbnail; filled by init_tx for one
// operation on one thread.
struct fileObject {
  uint64_t id = 0;
  std::string name;
  std::string extension;
  int64_t size = 0;
  std::string hash;
  int64_t changeDate = 0;
  std::string path;      // content file of the version current at loading
  uint64_t version = 0;  // the highest version among the object's events

  // Loads the object's row and current version; a link or unknown id gives the no-rows error.
  util::Status init_tx(util::Tx& tx, uint64_t objectId);
  // The content file of a version: files/<id>_<version>.
  std::string getFileVersionPath(uint64_t v) const;
  // Whether the content file of a version exists (an error counts as no).
  bool getFileVersionState(uint64_t v) const;
  // Stores sourceFilePath as the next version dated `date`, pruning the oldest content files
  // beyond the setting `versions`. File changes are not undone by a rollback.
  util::Status generateVersion_tx(util::Tx& tx, const std::string& sourceFilePath, int64_t date);
  // Writes the thumbnail of the current version.
  util::Status generateThumbnail() const;
  // The same unless making a preview of `hash` failed before (then nothing is tried); a new
  // failure of the content is recorded in tx, which must be able to write. A thumbnail that
  // cannot be made is no failure here; fails when the record cannot be read or written.
  util::Status generateThumbnail_tx(util::Tx& tx) const;
  // Deletes the thumbnail; a missing one is no error.
  util::Status removeThumbnail() const;
  // Deletes every stored file of the object (exports, thumbnail, versions), no rows.
  util::Status remove_tx(util::Tx& tx);
  // Exports the current content as a copy into the export folder's sub-folder
  // desiredFolderName, named after desiredFileName (cleaned) and the extension, and returns the
  // file name. A single open (shared false) re-uses the object's existing copy in the folder
  // named by its id; an existing copy is first checked for edits.
  util::Result<std::string> export_tx(util::Tx& tx, const std::string& desiredFolderName,
                                      const std::string& desiredFileName, bool shared);
  // Deletes the object's export copies and their records; file failures are only warned.
  util::Status removeExport_tx(util::Tx& tx);
  // thumbnails/<id>.<extension>
  std::string thumbnailPath() const;
};

// The extension of a file name without the dot ("photo.JPG": "JPG", "README": "").
std::string getFileExtension(std::string_view fileName);
// The file name without the extension and its dot ("archive.tar.gz": "archive.tar").
std::string getFileNameWithoutExt(std::string_view fileName);

// How a change check treats an exported copy.
struct ChangeCheck {
  // A change is stored at once, without waiting out the setting versionWait since the last
  // version (an edit the user is done with).
  bool ignoreVersionWait = false;
  // A copy older than the stored content is overwritten with it; otherwise it is left as it is.
  bool overwriteNewer = false;
};

// Checks an exported copy for an edit and stores a real change as the next version of its object:
// metadata, then the version wait (unless ignored), the hash and the direction of the change.
util::Status ApplyIfChanged_tx(util::Tx& tx, const std::string& filePath, const ChangeCheck& check);

// The same on a connection: the copy is hashed outside any transaction, and the version is
// stored in a write transaction of its own after the copy and its object were checked again.
// A transaction that cannot begin fails with its error (busy: try again later). An edit left for
// the version wait sets `wait_ends`, when given, to the time (Unix seconds) the wait is over.
util::Status ApplyIfChanged_db(util::Db& db, const std::string& filePath, const ChangeCheck& check,
                               int64_t* wait_ends = nullptr);

// Cleans the export folder on a connection of its own: copies unchanged for a day go, records
// of copies that went are dropped, anything no record names is deleted. With addWatchers the
// folders of the remaining copies are appended to dirsToWatch.
util::Status CleanUpExportDir(bool addWatchers, std::vector<std::string>& dirsToWatch);

// Keeps the open records of the 100 objects opened last, on a connection of its own.
util::Status PruneOpenRecords();

// Writes one row of the object's history.
util::Status createEvent_tx(util::Tx& tx, uint64_t objectId, uint64_t version,
                            std::string_view event, int64_t date);

// The content file of a new file object. It is placed in the store while its source stays where
// it is; only once the caller's transaction has committed is the source removed. Destroyed
// without Committed (a failed or rolled-back creation), it removes what it placed in the store,
// so a file is never lost and never left without an object.
class NewContent {
 public:
  NewContent() = default;
  NewContent(const NewContent&) = delete;
  NewContent& operator=(const NewContent&) = delete;
  ~NewContent();
  // The transaction committed: removes the source.
  void Committed();
  // Called by object creation once the content is in the store.
  void Placed(std::string source, std::string stored, std::string thumbnail);

 private:
  std::string source_, stored_, thumbnail_;
  bool pending_ = false;
};

// What a file's object is made of, worked out before the object is created and outside any
// transaction: the write transaction then only writes rows and gives names. Move-only; a
// thumbnail still aside when it goes is deleted.
class PreparedContent {
 public:
  PreparedContent() = default;
  PreparedContent(PreparedContent&& o) noexcept;
  PreparedContent& operator=(PreparedContent&& o) noexcept;
  PreparedContent(const PreparedContent&) = delete;
  PreparedContent& operator=(const PreparedContent&) = delete;
  ~PreparedContent();

  std::string hash;       // SHA-256 of the content
  util::FileStamp stamp;  // the file as it was when hashed; it must still be so when stored
  std::string thumbnail;  // its thumbnail, made aside under a temporary name; "" for none
  std::optional<util::Error> thumbnail_failed;  // why no thumbnail could be made, if it failed
};

// Whether making a preview of the content with this hash failed before.
util::Result<bool> PreviewFailed_tx(util::Tx& tx, const std::string& hash);
util::Result<bool> PreviewFailed_db(util::Db& db, const std::string& hash);

// Records that making a preview of the content failed, so that no start or background pass
// tries it again until the content changes. A failure to read or write a file (code kTransient) is
// not the content's and is not recorded.
util::Status RecordPreviewFailure_tx(util::Tx& tx, const std::string& hash, const util::Error& why);
util::Status RecordPreviewFailure_db(util::Db& db, const std::string& hash, const util::Error& why);

// A content marked as being decoded while a worker reads it (a file in the store's "decoding"
// folder, removed when the mark goes). A mark left by a program that ended meanwhile makes the
// next load record the content as failed: its preview in previewFailed, its text in textFailed.
enum class DecodeKind { kPreview, kText };
class DecodingMark {
 public:
  DecodingMark(DecodeKind kind, std::string_view hash);
  ~DecodingMark();
  DecodingMark(const DecodingMark&) = delete;
  DecodingMark& operator=(const DecodingMark&) = delete;

 private:
  std::string path_;
};

// Why a content whose decoding the program did not live through is not tried again.
inline constexpr std::string_view kInterruptedReason = "the program ended while reading it";

// At a store load, before anything is decoded: records the contents left marked as failed, with
// one warning each, then removes the marks.
util::Status RecordInterruptedDecoding(util::Db& db);

// Logs a failed preview of the object as one warning, "preview of object N failed: REASON", when
// the failure is a worker's; the decoder's own failure was logged by the decoder, naming the file.
void LogPreviewFailure(uint64_t id, const util::Error& why);

// Hashes the file at path and makes its thumbnail aside, as a file of that name gets one, unless
// the store (db, where given) remembers that a preview of the content failed. A file that is
// written to meanwhile fails: it is still being written.
util::Result<PreparedContent> PrepareContent(const std::string& path, util::Db* db);

// The same for a file whose hash and type (util::GetBufferType of its leading bytes) were
// worked out while it was received; content of no known type gets no thumbnail (a text's page
// is drawn once its text is read, off the import's path).
util::Result<PreparedContent> PrepareContent(const std::string& path, std::string hash,
                                             const util::Result<std::string>& type, util::Db* db);

// How an object comes into the store: made in the browser, walked into from the import folder,
// or uploaded.
enum class CreateMethod { kNew, kImport, kImportUpload };

// What an object holds: a stored file or a link.
enum class ObjectKind { kFile, kUrl };

// An object to create. A file's source is named by method: `name` in the temp folder (new, made
// empty), `name` in relPath below the import folder (import), or `identifier` in the temp folder
// (importUpload). The folders of relPath become its tags; url is a link's.
struct NewObject {
  CreateMethod method = CreateMethod::kNew;
  ObjectKind kind = ObjectKind::kFile;
  std::string relPath;
  std::string name;
  std::string identifier;
  std::string url;
};

// Creates a file or link object in the caller's transaction and returns its id. A file's content
// goes into the store as version 1 (see NewContent). Fails on names that lead outside their
// folder and on a missing source.
util::Result<uint64_t> Create_tx(util::Tx& tx, const NewObject& object, NewContent& content);

// The same for a file (of an import or an upload) prepared beforehand: its hash and thumbnail are
// taken from `prepared` (the thumbnail is moved into place), and a source that is no longer the
// file prepared fails.
util::Result<uint64_t> Create_tx(util::Tx& tx, const NewObject& object, NewContent& content,
                                 PreparedContent& prepared);

// Hears how an import goes. Called from the thread that stores the files.
class ImportObserver {
 public:
  virtual ~ImportObserver() = default;
  // This many more files were found to import.
  virtual void Found(int64_t files) = 0;
  // A file is stored and gone from where it was; relFolder is the folder it lay in.
  virtual void Imported(const std::string& relFolder) = 0;
  // A file stayed where it was; relPath names it in its folder, why is the error logged.
  virtual void Failed(const std::string& relPath, const util::Error& why) = 0;
};

// Where an import walk draws its lines.
struct ImportOptions {
  // Files changed within this many seconds are left for a later walk: they may still be being
  // written, and importing one now would store part of it.
  int64_t quiet_seconds = 2;
  // A group of files commits at this many files or after this long, whichever comes first: long
  // enough to share one durable commit among many small files, short enough that a writer
  // outside this process, which cannot say that it waits, is not kept from the store for long.
  size_t group_files = 256;
  std::chrono::milliseconds group_time{100};
};

// Imports everything below path (a folder at any depth, or one file) and returns the number of
// files imported. Files are hashed and their thumbnails made on worker threads; their objects
// are written in groups, each file in a savepoint of its own, and a file leaves path only once
// its group has committed. Emptied sub-folders go when deleteIfEmpty is set. Symbolic links and
// other special entries are left; so are files changed within options.quiet_seconds, which are
// still being written, and files the busy store could not take: both are counted in `deferred`
// for a later walk, as are files beyond the 100,000 one walk takes. Walks of the process take
// turns.
util::Result<int64_t> ImportFromPath_db(util::Db& db, const std::string& path, bool deleteIfEmpty,
                                        int64_t& deferred, ImportObserver* observer = nullptr,
                                        const ImportOptions& options = {});

// Makes the thumbnails that file objects lack, one at a time in the order of their ids, on a
// connection of its own; returns how many were made. Ends early, between two thumbnails, once
// `stop` is requested. A thumbnail that cannot be made is logged and left.
util::Result<int64_t> MakeMissingThumbnails(std::stop_token stop);

// Deletes every entry of the temp folder, stopping at the first that cannot be deleted.
util::Status CleanUpTempDir();

// Deletes what a killed process left among the content files and thumbnails: unfinished copies,
// and the files of objects whose creation never committed (their ids are handed out again).
void RemoveLeftovers();

// The store's choices for text extraction.
struct TextOptions {
  bool ocrPictures = false;
  std::string languages = "eng+deu";  // Tesseract's, joined by '+'
};

// How far extraction is, over the file objects, each counted once: done (a text, or none to
// have), waiting, failed; of the done, the pictures left unread while OCR is off.
struct TextCounts {
  int64_t done = 0;
  int64_t waiting = 0;
  int64_t failed = 0;
  int64_t picturesNotRead = 0;
  int64_t files = 0;
};

util::Result<TextOptions> ReadTextOptions_tx(util::Tx& tx);
util::Result<TextCounts> ReadTextCounts_tx(util::Tx& tx);

// What the background extraction needs of its caller.
struct TextPassOptions {
  // Text kept per file.
  size_t max_bytes = size_t{1} << 20;
  // Passes that may fail to store one object's text before its content is recorded as failed:
  // each pass extracts it again, and a content that makes the store's writes fail would be read
  // for ever.
  int store_attempts = 3;
};

// What passes remember between them: how often each object's text could not be stored.
struct TextPassState {
  std::unordered_map<uint64_t, int> unstored;
};

// Extracts the text of the file objects waiting for it, in the order of their ids, each stored
// in a transaction of its own (so a restart goes on where this ended), on db; returns how many
// were done. Waits while an import runs; ends early once `stop` is
// requested, and when the queue holds nothing it has not tried in this pass. The observer hears
// of each file: Found with the number waiting, and again with those queued since that the pass
// will reach, so that its files done never outnumber those found. A content that fails is recorded
// and not tried again until it changes; a passing failure is left waiting for a later pass, and so
// is a text that could not be stored, until options.store_attempts passes (counted in state)
// failed.
util::Result<int64_t> ExtractWaitingText(util::Db& db, std::stop_token stop,
                                         const TextPassOptions& options, TextPassState& state,
                                         ImportObserver* observer);

// Queues every file object whose text is not from its current content and that does not wait
// yet (a store of an older version, or changed from outside), in small transactions on a
// connection of its own; ends early once `stop` is requested.
util::Status QueueMissingText(std::stop_token stop);

// Brings the texts of the objects in textStale (renamed, deleted or given a new content,
// perhaps by another program) in line with them, so that the text index holds what the objects
// do; the writes of this program call it in their own transaction. Needs a transaction that may
// write.
util::Status ApplyStaleTexts_tx(util::Tx& tx);

// The same in a transaction of its own on db, begun only when an object waits; returns how many
// objects waited.
util::Result<int64_t> ApplyStaleTexts_db(util::Db& db);

// The text extracted from a file object's current content, as stored (UTF-8).
struct ObjectText {
  std::string text;
  bool truncated = false;  // only the file's beginning was read
  // Of a document with pages: where each page after the first begins, in bytes of text.
  std::vector<uint32_t> pages;
};

// The text of object id's current content; nullopt where it has none (not read yet, failed,
// or no words in it). Fails with kNoRows for an unknown id and for a link.
util::Result<std::optional<ObjectText>> ReadObjectText_tx(util::Tx& tx, uint64_t id);

// Whether an import walk is storing files now.
bool ImportRunning();

// The Tesseract languages installed on this machine, sorted ("deu", "eng").
std::vector<std::string> InstalledTextLanguages();

// text RETRIEVE and UPDATE: the store's extraction state and its choices.
app::HandlerResult JsonTextRetrieve(util::Db& db, std::string_view payload);
app::HandlerResult JsonTextUpdate(util::Db& db, std::string_view payload);

// Where object RETRIEVE changes how it answers. Every way gives the same answer; tests choose
// others to compare them on a small store.
struct RetrieveOptions {
  // Id sets up to this size are written into the statements; larger ones go through an id-set
  // function, which lets the tag index and the order indexes drive the statements.
  size_t literal_ids = 2000;
  // Answers come from the retrieval index when it is ready; false: from the statements always.
  bool from_index = true;
  // Pages of up to this many rows are read row by row; longer ones in one pass over the table.
  size_t rows_one_by_one = 5000;
};

// object CREATE, RETRIEVE, UPDATE and DELETE.
app::HandlerResult JsonCreate(util::Db& db, std::string_view payload);
app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload,
                                const RetrieveOptions& options = {});
app::HandlerResult JsonUpdate(util::Db& db, std::string_view payload);
app::HandlerResult JsonDelete(util::Db& db, std::string_view payload);
// duplicate RETRIEVE: files stored twice. Without "objectIds", one page ("limit", "offset") of
// the file objects outside the trash whose content another one has, grouped by content with
// the largest first: "objects", "objectCount" (all of them), "groupCount" and "contentGroups",
// each object's group by its place. With "objectIds", the other file objects (trashed ones
// too) that have the content of one of them, "contentGroups" naming the one each copies.
app::HandlerResult JsonRetrieveDuplicates(util::Db& db, std::string_view payload);
// failure RETRIEVE: one page ("limit", "offset") of the file objects outside the trash whose
// preview or text could not be made, by id: "objects", "objectCount" (all of them) and
// "failures", one per object: "preview" and "text", each a FailureReason or empty where that
// part did not fail, and "previewMessage" and "textMessage", the messages recorded.
app::HandlerResult JsonRetrieveFailures(util::Db& db, std::string_view payload);
// failure DELETE: forgets the failures of the contents of "objectIds" and queues every file
// object with such a content for its preview and text again; answers their "objectIds". Fails,
// changing nothing, when an id is no file object or none is given.
app::HandlerResult JsonDeleteFailures(util::Db& db, std::string_view payload);
// A failure's message in a few plain kinds: "invalid" (not a valid file of its kind),
// "password", "tooLarge", "timeout", "crashed" (the reader ended), else "other".
std::string FailureReason(std::string_view message);
// Makes the thumbnails of the objects queued to be tried again (previewRetry) that lack one, on
// db, each taken from the queue once tried; returns how many were made. Ends between two once
// stop is requested.
util::Result<int64_t> MakeRetriedPreviews(util::Db& db, std::stop_token stop);
// object OPEN: exports and opens; sets dirToWatch to the export folder to watch, if any.
app::HandlerResult JsonOpen(util::Db& db, std::string_view payload, std::string& dirToWatch);

}  // namespace vandrel::object
