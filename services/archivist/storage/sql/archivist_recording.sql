-- The recording tables the packager writes.  Live and alarm recordings go to
-- archivist_recording, splice recordings to archivist_splice_recording (same
-- columns plus the splice task's); archivist_recording_cfg holds the storage
-- days of alarm recordings.
CREATE TABLE IF NOT EXISTS archivist_recording (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  device_id VARCHAR(128) NOT NULL,
  channel_id VARCHAR(64) NOT NULL,
  stream_type VARCHAR(16) NOT NULL DEFAULT '0',
  record_type VARCHAR(16) NOT NULL,
  vosq_provider VARCHAR(16) NOT NULL,
  vosq_endpoint VARCHAR(255) NOT NULL DEFAULT '',
  bucket_name VARCHAR(128) NOT NULL DEFAULT '',
  file_path VARCHAR(512) NOT NULL,
  zuq_file_name VARCHAR(64) NOT NULL,
  qdf_file_name VARCHAR(64) NOT NULL,
  start_time DATETIME NOT NULL,
  end_time DATETIME NOT NULL,
  file_size BIGINT NOT NULL DEFAULT 0,
  qdf_file_size BIGINT NOT NULL DEFAULT 0,
  expire_time DATETIME NOT NULL,
  media_password_cipher TEXT,
  archivist_ip VARCHAR(64) NOT NULL DEFAULT '',
  encrypt_enable TINYINT NOT NULL DEFAULT 1,
  device_report_end TINYINT NOT NULL DEFAULT 0,
  frozen TINYINT NOT NULL DEFAULT 0,
  add_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  update_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  KEY idx_device_time (device_id, channel_id, start_time),
  KEY idx_expire (expire_time)
);
-- upload_state, upload_index: while a frame file goes to an object store,
-- its upload id, the parts stored so far and its last whole frame, and the
-- index lines of the key frames they hold, so that the repair after a
-- process end can finish the upload and close the recording with them.
ALTER TABLE archivist_recording ADD COLUMN IF NOT EXISTS upload_state MEDIUMTEXT NULL,
  ADD COLUMN IF NOT EXISTS upload_index MEDIUMTEXT NULL;
CREATE TABLE IF NOT EXISTS archivist_splice_recording LIKE archivist_recording;
ALTER TABLE archivist_splice_recording ADD COLUMN IF NOT EXISTS splice_task_id VARCHAR(64) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS splice_task_index INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS upload_state MEDIUMTEXT NULL,
  ADD COLUMN IF NOT EXISTS upload_index MEDIUMTEXT NULL;
CREATE TABLE IF NOT EXISTS archivist_recording_cfg (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  device_id VARCHAR(128) NOT NULL,
  channel_id VARCHAR(64) NOT NULL,
  record_type VARCHAR(16) NOT NULL,
  storage_days INT NOT NULL,
  UNIQUE KEY uk_cfg (device_id, channel_id, record_type)
);
