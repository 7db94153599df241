CREATE TABLE IF NOT EXISTS readings (point TEXT, value REAL);
INSERT INTO readings VALUES ('Boiler.T', %Boiler.T%);
INSERT INTO readings VALUES ('Boiler.P', %Boiler.P%);
INSERT INTO readings VALUES ('Spare', %Spare%);
SELECT '#TT', 1, 10, 1, avg(value), 'average of the readings' FROM readings;
SELECT '#TC', 1, 20, 1, count(*) FROM readings
