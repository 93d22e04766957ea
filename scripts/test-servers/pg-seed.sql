-- The database the connection and live-check tests read. They only read it.
CREATE ROLE vek LOGIN PASSWORD 'vek-test-pw';
CREATE DATABASE vek OWNER vek;
\connect vek
SET ROLE vek;
CREATE TABLE accounts (
    id integer PRIMARY KEY,
    big bigint NOT NULL,
    small smallint NOT NULL,
    amount numeric NOT NULL,
    name text NOT NULL,
    label character varying(20) NOT NULL,
    active boolean NOT NULL,
    uid uuid NOT NULL
);
INSERT INTO accounts VALUES
    (1, 10000000000, 1, 1.5, 'alice', 'admin', true, '00000000-0000-0000-0000-000000000001'),
    (2, 20000000000, 2, 2.5, 'bob', 'member', false, '00000000-0000-0000-0000-000000000002');
CREATE TABLE empty_accounts (id integer, name text);
-- nextval() writes: the live checks must fail to call it.
CREATE SEQUENCE probe_seq;
