-- The store catalogue. Identifiers, dates and flags are integers; dates are Unix seconds.

CREATE TABLE tag (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE
);

CREATE TABLE object (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,
  type VARCHAR (12) NOT NULL,
  name VARCHAR (256) NOT NULL,
  extension VARCHAR (32) NOT NULL,
  size INTEGER NOT NULL,
  hash VARCHAR (64) NOT NULL,
  url TEXT NOT NULL,
  creationDate INTEGER NOT NULL,
  changeDate INTEGER NOT NULL,
  created INTEGER NOT NULL,
  trashed INTEGER NOT NULL
);

CREATE TABLE objectEvent (
  objectId INTEGER NOT NULL REFERENCES object (id),
  version INTEGER NOT NULL,
  event VARCHAR (9) NOT NULL,
  date INTEGER NOT NULL
);
-- history of one object, newest first; the highest version of one object
CREATE INDEX objectEvent_objectId_date ON objectEvent (objectId, date);

-- A pair is stored once; the second index serves the tag side (filters, merge, split, clean-up).
-- No declared references: merges and splits insert pairs by the hundred thousand, and checking
-- both parents of every pair would double their time; the deletion orders keep pairs valid.
CREATE TABLE objectTag (
  objectId INTEGER NOT NULL,
  tagId INTEGER NOT NULL,
  PRIMARY KEY (objectId, tagId)
) WITHOUT ROWID;
CREATE INDEX objectTag_tagId_objectId ON objectTag (tagId, objectId);

CREATE TABLE objectExport (
  objectId INTEGER NOT NULL REFERENCES object (id),
  folderName TEXT NOT NULL,
  fileName TEXT NOT NULL
);
CREATE INDEX objectExport_objectId ON objectExport (objectId);
CREATE INDEX objectExport_folderName_fileName ON objectExport (folderName, fileName);

CREATE TABLE objectOpen (
  objectId INTEGER NOT NULL REFERENCES object (id),
  date INTEGER NOT NULL
);
CREATE INDEX objectOpen_objectId_date ON objectOpen (objectId, date);

CREATE TABLE tagPopular (
  tagId INTEGER NOT NULL REFERENCES tag (id),
  date INTEGER NOT NULL,
  assignment INTEGER NOT NULL,
  selection INTEGER NOT NULL
);
CREATE INDEX tagPopular_date ON tagPopular (date);
CREATE INDEX tagPopular_tagId ON tagPopular (tagId);

CREATE TABLE setting (
  name TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE server (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  url TEXT NOT NULL
);

-- No reference on objectId: deleting an object leaves its synchronisation rows in place.
CREATE TABLE objectServer (
  objectId INTEGER NOT NULL,
  serverId INTEGER NOT NULL REFERENCES server (id),
  syncDate INTEGER
);
CREATE INDEX objectServer_objectId ON objectServer (objectId);

-- Retrieval lists the objects in or out of the trash in the order the browser asks for.
CREATE INDEX object_trashed_changeDate ON object (trashed, changeDate);
CREATE INDEX object_trashed_creationDate ON object (trashed, creationDate);
CREATE INDEX object_trashed_name ON object (trashed, name COLLATE NOCASE);

-- File-name search: a trigram index of the names finds substrings without reading every row.
-- It only narrows a search; the LIKE on object.name decides.
CREATE VIRTUAL TABLE objectName USING fts5(name, content='object', content_rowid='id', tokenize='trigram');
CREATE TRIGGER object_name_insert AFTER INSERT ON object BEGIN
  INSERT INTO objectName (rowid, name) VALUES (new.id, new.name);
END;
CREATE TRIGGER object_name_delete AFTER DELETE ON object BEGIN
  INSERT INTO objectName (objectName, rowid, name) VALUES ('delete', old.id, old.name);
END;
CREATE TRIGGER object_name_update AFTER UPDATE OF name ON object BEGIN
  INSERT INTO objectName (objectName, rowid, name) VALUES ('delete', old.id, old.name);
  INSERT INTO objectName (rowid, name) VALUES (new.id, new.name);
END;

-- Tag names are looked up without regard to case when tags are created and renamed.
CREATE INDEX tag_name_nocase ON tag (name COLLATE NOCASE);
