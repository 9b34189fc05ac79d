DROP TABLE plate_asks;
