CREATE TABLE IF NOT EXISTS history (at TEXT NOT NULL, point TEXT NOT NULL, value REAL);

INSERT INTO history VALUES (datetime('now'), 'Boiler.Temperature', %Boiler.Temperature%);
INSERT INTO history VALUES (datetime('now'), 'Boiler.Pressure', %Boiler.Pressure%);
INSERT INTO history VALUES (datetime('now'), 'Feed.Flow', %Feed.Flow%);
INSERT INTO history VALUES (datetime('now'), 'Pump.Running', %Pump.Running%);

SELECT '#TT', 1, 10, 1, avg(value) FROM history
 WHERE point = 'Boiler.Temperature' AND at >= datetime('now', '-2 minutes');
SELECT '#TT', 1, 10, 2, max(value) - min(value) FROM history
 WHERE point = 'Feed.Flow' AND at >= datetime('now', '-2 minutes');
SELECT '#TC', 1, 20, 1, CASE WHEN avg(value) > 55 THEN 1 ELSE 0 END FROM history
 WHERE point = 'Boiler.Temperature' AND at >= datetime('now', '-2 minutes');
