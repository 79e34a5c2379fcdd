-- What the store's statements need to stay fast at a million objects. Written so that it can
-- run again on an existing store: the schema upgrade runs it after rebuilding tables.

-- Retrieval lists the objects in or out of the trash in the order the browser asks for.
CREATE INDEX IF NOT EXISTS object_trashed_changeDate ON object (trashed, changeDate);
CREATE INDEX IF NOT EXISTS object_trashed_creationDate ON object (trashed, creationDate);
CREATE INDEX IF NOT EXISTS object_trashed_name ON object (trashed, name COLLATE NOCASE);

-- Files stored twice: the copies of one content along this index.
CREATE INDEX IF NOT EXISTS object_hash_type_trashed ON object (hash, type, trashed);

-- Every content more than one file object has, trashed ones included, kept as objects change so
-- that the view of files stored twice never reads the whole hash index.
CREATE TABLE IF NOT EXISTS contentTwice (hash TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS object_twice_insert AFTER INSERT ON object WHEN new.type = 'file' BEGIN
  INSERT OR IGNORE INTO contentTwice (hash) SELECT new.hash WHERE EXISTS
    ( SELECT 1 FROM object WHERE hash = new.hash AND type = 'file' AND id <> new.id );
END;
CREATE TRIGGER IF NOT EXISTS object_twice_update AFTER UPDATE OF hash, type ON object BEGIN
  INSERT OR IGNORE INTO contentTwice (hash) SELECT new.hash WHERE new.type = 'file' AND EXISTS
    ( SELECT 1 FROM object WHERE hash = new.hash AND type = 'file' AND id <> new.id );
  DELETE FROM contentTwice WHERE hash = old.hash AND
    ( SELECT COUNT(*) FROM ( SELECT 1 FROM object WHERE hash = old.hash AND type = 'file' LIMIT 2 ) ) < 2;
END;
CREATE TRIGGER IF NOT EXISTS object_twice_delete AFTER DELETE ON object WHEN old.type = 'file' BEGIN
  DELETE FROM contentTwice WHERE hash = old.hash AND
    ( SELECT COUNT(*) FROM ( SELECT 1 FROM object WHERE hash = old.hash AND type = 'file' LIMIT 2 ) ) < 2;
END;

-- Contents whose preview could not be made (broken, too large, a decoder that failed): not tried
-- again at every start until the content changes.
CREATE TABLE IF NOT EXISTS previewFailed (hash TEXT PRIMARY KEY, reason TEXT NOT NULL) WITHOUT ROWID;
-- Objects whose failed preview the person asked to be tried again: made in the background.
CREATE TABLE IF NOT EXISTS previewRetry (id INTEGER PRIMARY KEY);

-- History of one object, newest first; the highest version of one object.
CREATE INDEX IF NOT EXISTS objectEvent_objectId_date ON objectEvent (objectId, date);

-- The tag side of the assignments: filters, frequencies, merge, split, clean-up.
CREATE INDEX IF NOT EXISTS objectTag_tagId_objectId ON objectTag (tagId, objectId);

CREATE INDEX IF NOT EXISTS objectExport_objectId ON objectExport (objectId);
CREATE INDEX IF NOT EXISTS objectExport_folderName_fileName ON objectExport (folderName, fileName);
CREATE INDEX IF NOT EXISTS objectOpen_objectId_date ON objectOpen (objectId, date);
CREATE INDEX IF NOT EXISTS tagPopular_date ON tagPopular (date);
CREATE INDEX IF NOT EXISTS tagPopular_tagId ON tagPopular (tagId);
CREATE INDEX IF NOT EXISTS objectServer_objectId ON objectServer (objectId);

-- Tag names are looked up without regard to case when tags are created and renamed.
CREATE INDEX IF NOT EXISTS tag_name_nocase ON tag (name COLLATE NOCASE);

-- File-name search: a trigram index of the names finds substrings without reading every row.
-- It only narrows a search; the LIKE on object.name decides.
CREATE VIRTUAL TABLE IF NOT EXISTS objectName USING fts5(name, content='object', content_rowid='id', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS object_name_insert AFTER INSERT ON object BEGIN
  INSERT INTO objectName (rowid, name) VALUES (new.id, new.name);
END;
CREATE TRIGGER IF NOT EXISTS object_name_delete AFTER DELETE ON object BEGIN
  INSERT INTO objectName (objectName, rowid, name) VALUES ('delete', old.id, old.name);
END;
CREATE TRIGGER IF NOT EXISTS object_name_update AFTER UPDATE OF name ON object BEGIN
  INSERT INTO objectName (objectName, rowid, name) VALUES ('delete', old.id, old.name);
  INSERT INTO objectName (rowid, name) VALUES (new.id, new.name);
END;

-- Content search: the text of every file object with its name, so that a word in the name ranks
-- higher. The text is kept once, compressed, in textData; textIndex indexes it through the view
-- textContent (snippets and the index's own checks read it there). textInflate and textDeflate
-- and the tokenizer "words" are registered on every connection the program opens. Positions are
-- kept (phrases, snippets); three-letter prefixes make type-ahead cheap.
CREATE TABLE IF NOT EXISTS textData (id INTEGER PRIMARY KEY, name TEXT NOT NULL, data BLOB NOT NULL);
CREATE VIEW IF NOT EXISTS textContent AS SELECT id, name, textInflate(data) AS text FROM textData;
CREATE VIRTUAL TABLE IF NOT EXISTS textIndex USING fts5(name, text, content='textContent', content_rowid='id', tokenize='words', prefix='3', detail=full);
-- The index follows textData row by row, reading the old values it must take out from the row
-- itself, so that it never differs from its texts whatever writes them. Only the program writes
-- textData, and never with REPLACE: the rows it deletes fire no trigger.
CREATE TRIGGER IF NOT EXISTS textData_insert AFTER INSERT ON textData BEGIN
  INSERT INTO textIndex (rowid, name, text) VALUES (new.id, new.name, textInflate(new.data));
END;
CREATE TRIGGER IF NOT EXISTS textData_delete AFTER DELETE ON textData BEGIN
  INSERT INTO textIndex (textIndex, rowid, name, text) VALUES ('delete', old.id, old.name, textInflate(old.data));
END;
CREATE TRIGGER IF NOT EXISTS textData_update AFTER UPDATE ON textData BEGIN
  INSERT INTO textIndex (textIndex, rowid, name, text) VALUES ('delete', old.id, old.name, textInflate(old.data));
  INSERT INTO textIndex (rowid, name, text) VALUES (new.id, new.name, textInflate(new.data));
END;
-- Which content each object's text came from: 0 done, 1 truncated (only the first part is
-- indexed), 2 failed (see textFailed). An object whose hash differs waits in textQueue.
CREATE TABLE IF NOT EXISTS textSource (id INTEGER PRIMARY KEY, hash TEXT NOT NULL, state INTEGER NOT NULL);
-- Where the pages of a text begin (bytes into it, of each page after the first, joined by
-- commas), for documents with pages; written with the text, from the content `hash`.
CREATE TABLE IF NOT EXISTS textPages (id INTEGER PRIMARY KEY, hash TEXT NOT NULL, starts TEXT NOT NULL);
-- Contents whose text could not be extracted: not tried again until the content changes.
CREATE TABLE IF NOT EXISTS textFailed (hash TEXT PRIMARY KEY, reason TEXT NOT NULL) WITHOUT ROWID;
-- File objects waiting for their text, in the order of their ids.
CREATE TABLE IF NOT EXISTS textQueue (id INTEGER PRIMARY KEY);
-- The store's choices for extraction (OCR of pictures, languages).
CREATE TABLE IF NOT EXISTS textSetting (name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
-- Objects with a text that were renamed, deleted or given a new content since: the program renames
-- or drops their texts when it sees them (the index needs the old text, which plain SQL cannot
-- read).
CREATE TABLE IF NOT EXISTS textStale (id INTEGER PRIMARY KEY);
-- The text follows the object's rows in plain SQL, so that any program can change the objects of
-- a store: a new object or a new content waits for extraction and its old source is forgotten at
-- once; the text of an object that was renamed, deleted or given a new content waits in textStale.
CREATE TRIGGER IF NOT EXISTS object_text_insert AFTER INSERT ON object WHEN new.type = 'file' BEGIN
  INSERT OR IGNORE INTO textQueue (id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS object_text_stale_content AFTER UPDATE OF hash ON object WHEN new.hash IS NOT old.hash BEGIN
  DELETE FROM textSource WHERE id = new.id;
  INSERT OR IGNORE INTO textQueue (id) SELECT new.id WHERE new.type = 'file';
  INSERT OR IGNORE INTO textStale (id) SELECT new.id WHERE EXISTS ( SELECT 1 FROM textData WHERE id = new.id );
END;
CREATE TRIGGER IF NOT EXISTS object_text_stale_name AFTER UPDATE OF name ON object WHEN new.name IS NOT old.name BEGIN
  INSERT OR IGNORE INTO textStale (id) SELECT new.id WHERE EXISTS ( SELECT 1 FROM textData WHERE id = new.id );
END;
CREATE TRIGGER IF NOT EXISTS object_text_stale_delete AFTER DELETE ON object BEGIN
  DELETE FROM textSource WHERE id = old.id;
  DELETE FROM textQueue WHERE id = old.id;
  INSERT OR IGNORE INTO textStale (id) SELECT old.id WHERE EXISTS ( SELECT 1 FROM textData WHERE id = old.id );
END;
