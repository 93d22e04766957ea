-- The database the connection and live-check tests read. They only read it.
CREATE DATABASE vek;
CREATE USER 'vek'@'%' IDENTIFIED BY 'vek-test-pw';
GRANT ALL ON vek.* TO 'vek'@'%';
-- Logs in only over TLS: a session of this user proves the connection was encrypted.
CREATE USER 'vek_tls'@'%' IDENTIFIED BY 'vek-test-pw' REQUIRE SSL;
GRANT ALL ON vek.* TO 'vek_tls'@'%';
USE vek;
CREATE TABLE accounts (
    id INT PRIMARY KEY,
    big BIGINT NOT NULL,
    tiny TINYINT NOT NULL,
    amount DECIMAL(10, 2) NOT NULL,
    name TEXT NOT NULL,
    label VARCHAR(20) NOT NULL,
    born DATE NOT NULL,
    yr YEAR NOT NULL
);
INSERT INTO accounts VALUES
    (1, 10000000000, 1, 1.50, 'alice', 'admin', '2000-01-01', 2000),
    (2, 20000000000, 0, 2.50, 'bob', 'member', '2001-02-03', 2001);
CREATE TABLE empty_accounts (id INT, name TEXT);
