-- The store catalogue's tables. Identifiers, dates and flags are integers; dates are Unix
-- seconds. Indexes, the name search and its triggers are in indexes.sql.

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

-- A pair is stored once. No declared references: merges and splits insert pairs by the hundred
-- thousand, and checking both parents of every pair would double their time; the deletion
-- orders keep pairs valid.
CREATE TABLE objectTag (
  objectId INTEGER NOT NULL,
  tagId INTEGER NOT NULL,
  PRIMARY KEY (objectId, tagId)
) WITHOUT ROWID;

CREATE TABLE objectExport (
  objectId INTEGER NOT NULL REFERENCES object (id),
  folderName TEXT NOT NULL,
  fileName TEXT NOT NULL
);

CREATE TABLE objectOpen (
  objectId INTEGER NOT NULL REFERENCES object (id),
  date INTEGER NOT NULL
);

CREATE TABLE tagPopular (
  tagId INTEGER NOT NULL REFERENCES tag (id),
  date INTEGER NOT NULL,
  assignment INTEGER NOT NULL,
  selection INTEGER NOT NULL
);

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
