-- The rows a site needs before the service's first start, loaded once after db/schema.sql: the
-- port on which the remote OTDR and SLM devices listen for the service (5888 unless the site's
-- devices use another). A row that exists is kept. Card types are not here: devices and operators
-- add them.
INSERT INTO `kt090`.`client_setup` (`class`, `field`, `key`, `config`)
SELECT 'otdr', 'NETWORK', 'ZOL_PORT', '5888' FROM DUAL
WHERE NOT EXISTS (SELECT 1 FROM `kt090`.`client_setup`
                  WHERE `class` = 'otdr' AND `field` = 'NETWORK' AND `key` = 'ZOL_PORT');
INSERT INTO `kt090`.`client_setup` (`class`, `field`, `key`, `config`)
SELECT 'slm', 'NETWORK', 'ZOL_PORT', '5888' FROM DUAL
WHERE NOT EXISTS (SELECT 1 FROM `kt090`.`client_setup`
                  WHERE `class` = 'slm' AND `field` = 'NETWORK' AND `key` = 'ZOL_PORT');
